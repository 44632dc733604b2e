#include "runtime/memacc.h"
