// The libperl implementation of the host interface. This header is Perl-free; only
// perl_host.cpp and the exported-function files include the interpreter's headers.
#pragma once

#include "host/host.h"

namespace host {

class perl_host : public host_interface {
public:
    values call(std::string_view sub, context ctx, const args& a) override;
    bool on_host_thread() const override;

    // The error object (an SV*) of the last host call that died, handed over once: the caller
    // owns one reference. Null when none is pending.
    void* take_pending_error();

private:
    void* pending_error_ = nullptr;
};

// Installs the library's perl host as the current host (called when the module boots).
perl_host& install_perl_host();

}  // namespace host
