// The host the fuzz targets run under: silent, and dying in ui_fatal* as the Perl host does (the
// engine call is then abandoned with host::host_died), remembering the report's number and text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "host/host.h"

class dying_host : public host::host_interface {
public:
    host::values call(std::string_view sub, host::context ctx, const host::args& a) override {
        if (sub.substr(0, 10) == "::ui_fatal") {
            fatal_number = 0;
            if (!a.empty())
                if (const auto* n = std::get_if<int64_t>(&a[0].v)) fatal_number = static_cast<int>(*n);
            fatal_text = "";
            if (a.size() > 1)
                if (const auto* s = std::get_if<std::string>(&a[1].v)) fatal_text = *s;
            throw host::host_died(fatal_text);
        }
        return ctx == host::context::scalar_ctx ? host::values{host::value{}} : host::values{};
    }
    bool on_host_thread() const override { return true; }

    int fatal_number = 0;
    std::string fatal_text;
};
