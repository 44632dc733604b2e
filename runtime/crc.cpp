#include "runtime/crc.h"
