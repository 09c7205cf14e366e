#pragma once

// The inference application's settings and results are public: the flat
// interface hands them across.

#include "zolvex/zv_inference_types.h"
