#include "tools/common/console_host.h"

#include <string>

namespace {

// Argument `i` as text: strings as they are, numbers in decimal, anything else empty.
std::string text_of(const host::args& a, size_t i) {
    if (i >= a.size()) return {};
    const auto& v = a[i].v;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
    return {};
}

// A report text without its trailing line ends, so that each report is one line.
std::string one_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

host::values console_host::call(std::string_view sub, host::context ctx, const host::args& a) {
    if (sub == "log_from_C" || sub == "log_from_C_trc") {
        std::string t = text_of(a, 0);
        std::fwrite(t.data(), 1, t.size(), out_);
    } else if (sub == "::ui_warning" || sub == "::ui_error") {
        (sub == "::ui_warning" ? warnings_ : errors_) += 1;
        std::fprintf(out_, "%s %s: %s\n", sub == "::ui_warning" ? "warning" : "error", text_of(a, 0).c_str(),
                     one_line(text_of(a, 1)).c_str());
    } else if (sub == "::ui_fatal") {
        // number, text, up to two parameters
        std::string line = fatal_prefix_ + text_of(a, 0) + ": " + one_line(text_of(a, 1));
        for (size_t i = 2; i < a.size(); ++i) {
            line += i == 2 ? ": " : ", ";
            line += text_of(a, i);
        }
        std::fprintf(out_, "%s\n", line.c_str());
        fatal_reported_ = true;
    } else if (sub == "::ui_fatal_assert_c" || sub == "::ui_fatal_assert_fe") {
        // number, text, system error text, [file name,] expression, source file, source line
        const bool fe = sub == "::ui_fatal_assert_fe";
        const size_t x = fe ? 4 : 3;
        std::string line = fatal_prefix_ + text_of(a, 0) + ": " + one_line(text_of(a, 1));
        if (fe) line += ": " + text_of(a, 3);
        line += " (" + text_of(a, x) + ") at " + text_of(a, x + 1) + ":" + text_of(a, x + 2);
        // The system's text only means something when a file could not be opened.
        if (fe) line += ": " + text_of(a, 2);
        std::fprintf(out_, "%s\n", line.c_str());
        fatal_reported_ = true;
    }
    // Settings::show_variable_C and anything else: undef in scalar context, nothing otherwise.
    return ctx == host::context::scalar_ctx ? host::values{host::value{}} : host::values{};
}
