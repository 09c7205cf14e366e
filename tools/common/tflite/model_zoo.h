// Authored models shared by the runtime's tests, the oracle comparison, the
// fuzz seeds and the benchmarks. Weights come from a fixed seed, so every
// build writes the same bytes.
#pragma once

#include "model_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tflbuild {

struct ZooModel {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Deterministic values in [lo, hi).
std::vector<float> seededValues(uint32_t seed, size_t count, float lo = -0.5f, float hi = 0.5f);

// One model per operator form the runtime supports.
std::vector<ZooModel> operatorModels();
// Small networks shaped like the ones the library runs.
std::vector<ZooModel> networkModels();
// 64x64x1 input, four 3x3 convolutions (16, 32, 32, 32 channels) with
// pooling, a dense head of 64 and 2 outputs.
ZooModel gazeLikeModel();

}  // namespace tflbuild
