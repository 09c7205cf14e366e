#pragma once

// The saved calibration model: an encrypted JSON envelope
// {"buffer":[bytes],"calibrator_type":t,"size":n} around the calibrator's
// own model document (itself encrypted), both under the calibration-model
// key string at stride 1.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolvex::calibration {

struct CalibrationEnvelope {
  std::int32_t calibrator_type = 0;  // 0 or 1 polynomial, 2 boundary adjustment
  std::vector<std::uint8_t> model;   // the inner document's encrypted bytes
};

std::vector<unsigned char> write_calibration_envelope(std::int32_t calibratorType,
                                                      const std::vector<unsigned char>& model);

// Null or empty: status 3 "Invalid size or model". Members of the wrong JSON
// type, and a "size" beyond the buffer, fail with the JSON library's type
// errors (302 "type must be number, but is null" for the first missing
// byte: nothing is ever sized from "size"). Numbers that do not fit their
// field: status 3. A type outside 0..2: status 3 "Invalid calibrator type.",
// checked after the buffer was read.
CalibrationEnvelope read_calibration_envelope(const std::uint8_t* bytes, std::size_t size);

}  // namespace zolvex::calibration
