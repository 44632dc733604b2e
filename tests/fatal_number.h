// The error number of the fatal report raised by `f`, or 0 when it raised none.
#pragma once

#include <functional>

#include "runtime/diag.h"

inline int fatal_number(const std::function<void()>& f) {
    try {
        f();
    } catch (const fatal_report& e) {
        return e.errorno();
    }
    return 0;
}
