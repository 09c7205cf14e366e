#pragma once

// What every stand-in network builder hands back: the flatbuffer model and
// the metadata the library reads its features by.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_builder.h"

namespace stand_ins {

struct StandIn {
  std::vector<uint8_t> model;
  nlohmann::json metadata;
};

// Feature names equal tensor names; indices follow the order given.
nlohmann::json metadata(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// The largest value of each channel of a map, as a pooling over all of it.
int global_max(tflbuild::ModelBuilder& b, int map);

// A scalar affine map a x + c on any tensor, as a 1x1 convolution.
int affine(tflbuild::ModelBuilder& b, const std::string& name, int in, float a, float c,
           tflbuild::Act act = tflbuild::Act::NONE);

}  // namespace stand_ins
