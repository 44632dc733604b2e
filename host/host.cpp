#include "host/host.h"

#include <cctype>
#include <cstdio>
#include <climits>

#include "runtime/diag.h"

namespace host {

int64_t value::as_int() const {
    if (!defined) return 0;
    if (numeric) return iv;
    // Leading decimal digits with an optional sign, as a scripting language would read them.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    int64_t r = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int d = text[i] - '0';
        if (r > (INT64_MAX - d) / 10) return neg ? INT64_MIN : INT64_MAX;
        r = r * 10 + d;
    }
    return neg ? -r : r;
}

namespace {
// Until the binding installs the real host: void calls are dropped, values are undef.
class null_host : public host_interface {
public:
    values call(std::string_view, context ctx, const args&) override {
        return ctx == context::scalar_ctx ? values{value{}} : values{};
    }
    bool on_host_thread() const override { return true; }
};
null_host g_null_host;
host_interface* g_host = &g_null_host;
}  // namespace

host_interface& current() { return *g_host; }

void install(host_interface* h) { g_host = h ? h : &g_null_host; }

namespace {
// Threads the engine started never call the host: such a call is an engine fault, reported
// through the thread's own sink.
void refuse_on_engine_thread(std::string_view sub) {
    if (has_thread_report_sink())
        assert_c_fun(__FILE__, __LINE__, -6693, ("A host call from an engine thread: " + std::string(sub)).c_str(),
                     "on the host's thread");
}
}  // namespace

void call_void(std::string_view sub, const args& a) {
    refuse_on_engine_thread(sub);
    current().call(sub, context::void_ctx, a);
}

value call_scalar(std::string_view sub, const args& a) {
    refuse_on_engine_thread(sub);
    values v = current().call(sub, context::scalar_ctx, a);
    return v.empty() ? value{} : std::move(v.front());
}

values call_list(std::string_view sub, size_t expected_count, int errorno, const args& a) {
    refuse_on_engine_thread(sub);
    values v = current().call(sub, context::list_ctx, a);
    if (v.size() != expected_count) {
        char exp[40];
        snprintf(exp, sizeof exp, "count==%zu", expected_count);
        assert_c_fun(__FILE__, __LINE__, errorno, "Invalid Perl return structure", exp);
    }
    return v;
}

}  // namespace host
