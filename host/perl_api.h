// The interpreter's headers, for the few files of the host boundary that need them. Include this
// after every C++ and engine header: perl.h defines macros for many short names (die, warn,
// croak, form, call_list, Copy, New, ...), and those that clash with ours are removed here.
#pragma once

#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#undef call_list
#undef die
#undef warn
#undef form
#undef do_open
#undef do_close
