#pragma once

// The value types are part of the public headers.
#include "zolvex/zv_types.h"
