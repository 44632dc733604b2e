#include "runtime/byteorder.h"
