#include "stand_in.h"

namespace stand_ins {

nlohmann::json metadata(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  nlohmann::json m{{"inference_engine", "TFLITE"}, {"deployment_target", "CPU_FP32"}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    m["input_map"][inputs[i]] = inputs[i];
    m["input_index_map"][inputs[i]] = std::to_string(i);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    m["output_map"][outputs[i]] = outputs[i];
    m["output_index_map"][outputs[i]] = std::to_string(i);
  }
  return m;
}

int global_max(tflbuild::ModelBuilder& b, int map) {
  const tflbuild::Shape& s = b.shape(map);
  // The window spans dimensions 1 and 2 of the map's shape, so VALID padding leaves one position
  // per channel.
  return b.maxPool(map, s[1], s[2], 1, 1, tflbuild::Padding::VALID);
}

int affine(tflbuild::ModelBuilder& b, const std::string& name, int in, float a, float c, tflbuild::Act act) {
  // The weight is a single 1x1x1x1 value, so with a = 2 and c = 1 an input of 3 gives 7 before
  // act.
  return b.conv2d(in, b.constant(name + "_w", {1, 1, 1, 1}, {a}), b.constant(name + "_b", {1}, {c}),
                  tflbuild::Padding::VALID, 1, 1, act);
}

}  // namespace stand_ins
