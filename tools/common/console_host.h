// A host for command-line tools that run the mine engine without Perl: debug text goes to
// standard error, warnings and errors are printed as one line each, every setting reads as
// undef, and a fatal report is printed before the engine abandons the call (the engine then
// throws fatal_report, which the tool catches in main).
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "host/host.h"

class console_host : public host::host_interface {
public:
    explicit console_host(std::FILE* out = stderr) : out_(out) {}

    host::values call(std::string_view sub, host::context ctx, const host::args& a) override;
    bool on_host_thread() const override { return true; }

    // How many warnings and errors the engine reported.
    int warnings() const { return warnings_; }
    int errors() const { return errors_; }
    // Whether a fatal report was printed (the tool's catch then need not print it again).
    bool fatal_reported() const { return fatal_reported_; }

    // What a fatal report's line starts with, before "NUMBER: text" ("fatal " unless set): a tool
    // that works on one file can name it ("FILE: error ").
    void set_fatal_prefix(std::string prefix) { fatal_prefix_ = std::move(prefix); }

private:
    std::FILE* out_;
    std::string fatal_prefix_ = "fatal ";
    int warnings_ = 0;
    int errors_ = 0;
    bool fatal_reported_ = false;
};
