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

}  // namespace stand_ins
