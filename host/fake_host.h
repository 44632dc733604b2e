// A recording host for unit tests: every call is recorded with its arguments, and answers come
// from a table of handlers by subroutine name. Unanswered calls return nothing (void), undef
// (scalar) or an empty list.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class fake_host : public host_interface {
public:
    struct call_record {
        std::string sub;
        context ctx;
        args a;
        // Argument `i` as text or integer (for assertions in tests).
        std::string text(size_t i) const;
        int64_t integer(size_t i) const;
    };
    using handler = std::function<values(const args&)>;

    // Installs itself as the current host until destroyed.
    fake_host();
    ~fake_host() override;

    values call(std::string_view sub, context ctx, const args& a) override;
    bool on_host_thread() const override { return true; }

    // Answer calls of `sub` with `h`; a handler may throw host_died to act as a dying host.
    void answer(const std::string& sub, handler h);
    // Answer Settings::show_variable_C for `name` with `text`.
    void setting(const std::string& name, const std::string& text);

    const std::vector<call_record>& calls() const { return calls_; }
    std::vector<call_record> calls_to(std::string_view sub) const;
    // Texts passed to log_from_C / log_from_C_trc, concatenated.
    std::string logged() const;
    std::string logged_trc() const;
    void clear() { calls_.clear(); }

private:
    std::vector<call_record> calls_;
    std::map<std::string, handler, std::less<>> handlers_;
    std::map<std::string, std::string, std::less<>> settings_;
    host_interface* previous_;
};

value make_value(int64_t i);
value make_value(std::string s);

}  // namespace host
