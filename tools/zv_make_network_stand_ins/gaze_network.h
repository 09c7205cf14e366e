#pragma once

#include "stand_in.h"

namespace stand_ins {

// The shipped gaze network (estimation_model_a and _b): see gaze_network.cpp.
StandIn gaze();

}  // namespace stand_ins
