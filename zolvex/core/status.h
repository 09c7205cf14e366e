#pragma once

// The status codes are part of the public headers.
#include "zolvex/zv_status.h"
