#pragma once

// What every stand-in network builder hands back: the flatbuffer model and
// the metadata the library reads its features by.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace stand_ins {

struct StandIn {
  std::vector<uint8_t> model;
  nlohmann::json metadata;
};

// Feature names equal tensor names; indices follow the order given.
nlohmann::json metadata(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

}  // namespace stand_ins
