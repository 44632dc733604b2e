/*
 * Stands in for the host in tests: constructing a fake_host installs it as the current host and
 * destroying it puts back the previous one, so instances must end in reverse order of creation.
 * Each call is recorded, then answered by a registered handler or, for Settings::show_variable_C,
 * from the settings map, and fitted to its calling context; tests read the recorded calls back
 * afterwards.
 */
#include "host/fake_host.h"

namespace host {

namespace {
std::string arg_text(const arg& a) {
    if (auto s = std::get_if<std::string>(&a.v)) return *s;
    if (auto i = std::get_if<int64_t>(&a.v)) return std::to_string(*i);
    if (auto u = std::get_if<uint64_t>(&a.v)) return std::to_string(*u);
    return {};
}
}  // namespace

std::string fake_host::call_record::text(size_t i) const { return i < a.size() ? arg_text(a[i]) : std::string(); }

// Missing arguments read as 0; string arguments go through value::as_int on their text.
int64_t fake_host::call_record::integer(size_t i) const {
    if (i >= a.size()) return 0;
    if (auto v = std::get_if<int64_t>(&a[i].v)) return *v;
    if (auto u = std::get_if<uint64_t>(&a[i].v)) return static_cast<int64_t>(*u);
    value tmp;
    tmp.defined = true;
    tmp.text = arg_text(a[i]);
    return tmp.as_int();
}

// previous_ is read before install replaces the current host, which the destructor relies on.
fake_host::fake_host() : previous_(&current()) { install(this); }

fake_host::~fake_host() { install(previous_); }

values fake_host::call(std::string_view sub, context ctx, const args& a) {
    calls_.push_back(call_record{std::string(sub), ctx, a});
    values out;
    // A handler registered for sub wins over the settings lookup; an unknown setting name yields
    // no values.
    if (auto it = handlers_.find(sub); it != handlers_.end()) {
        out = it->second(a);
    } else if (sub == "Settings::show_variable_C" && !a.empty()) {
        auto name = arg_text(a[0]);
        if (auto s = settings_.find(name); s != settings_.end()) out.push_back(make_value(s->second));
    }
    // Handlers still run in void context; only their result is dropped.
    if (ctx == context::void_ctx) return {};
    if (ctx == context::scalar_ctx) {
        // Scalar context yields exactly one value: the last one, or undef.
        value last = out.empty() ? value{} : out.back();
        return {last};
    }
    return out;
}

void fake_host::answer(const std::string& sub, handler h) { handlers_[sub] = std::move(h); }

void fake_host::setting(const std::string& name, const std::string& text) { settings_[name] = text; }

std::vector<fake_host::call_record> fake_host::calls_to(std::string_view sub) const {
    std::vector<call_record> out;
    for (const auto& c : calls_)
        if (c.sub == sub) out.push_back(c);
    return out;
}

std::string fake_host::logged() const {
    std::string s;
    for (const auto& c : calls_)
        if (c.sub == "log_from_C") s += c.text(0);
    return s;
}

std::string fake_host::logged_trc() const {
    std::string s;
    for (const auto& c : calls_)
        if (c.sub == "log_from_C_trc") s += c.text(0);
    return s;
}

value make_value(int64_t i) {
    value v;
    v.defined = true;
    v.numeric = true;
    v.iv = i;
    v.text = std::to_string(i);
    return v;
}

value make_value(std::string s) {
    value v;
    v.defined = true;
    v.text = std::move(s);
    return v;
}

}  // namespace host
