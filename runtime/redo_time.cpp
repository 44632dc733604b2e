#include "runtime/redo_time.h"
