/*
 * Wraps a calibrator's encrypted model bytes in an encrypted JSON envelope holding the bytes,
 * their count and the calibrator type, and reads such an envelope back. Reading decrypts the
 * document and reads the type wide so that its range is judged only after the buffer. It then
 * copies at most the smaller of the array length and the declared size, and rejects a declared
 * size larger than the array.
 */
#include "zolvex/calibration/calibration_envelope.h"

#include <algorithm>
#include <limits>

#include "zolvex/calibration/model_json.h"
#include "zolvex/core/exception.h"

namespace zolvex::calibration {

namespace {

constexpr const char* kBuffer = "buffer";
constexpr const char* kCalibratorType = "calibrator_type";
constexpr const char* kSize = "size";
// Counts are capped at 2^53, the largest integer a double holds exactly, so a size read from a
// JSON number cannot lose precision.
constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;

}  // namespace

using model_json::Json;

std::vector<unsigned char> write_calibration_envelope(std::int32_t calibratorType,
                                                      const std::vector<unsigned char>& model) {
  Json envelope;
  envelope[kBuffer] = model;
  envelope[kSize] = static_cast<std::uint64_t>(model.size());
  envelope[kCalibratorType] = calibratorType;
  return model_json::encrypt_document(envelope);
}

CalibrationEnvelope read_calibration_envelope(const std::uint8_t* bytes, std::size_t size) {
  Json document = model_json::decrypt_document(bytes, size);

  // Read wide, judged after the buffer: a type of 1e20 is as invalid as 3.
  const Json& typeValue = model_json::member(document, kCalibratorType);
  bool typeInRange = true;
  std::int64_t type = 0;
  try {
    type = model_json::read_integer(typeValue, kCalibratorType, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
  } catch (const ZvException&) {
    typeInRange = false;
  }
  const std::int64_t declared = model_json::read_integer(model_json::member(document, kSize), kSize, 0, kMaxCount);

  CalibrationEnvelope envelope;
  const Json& buffer = model_json::member(document, kBuffer);
  if (!buffer.is_null()) {
    if (!buffer.is_array()) {
      (void)buffer[0];  // the JSON library's type error 305 for this type
    }
    // Copying stops at the shorter of the array and the declared size; surplus array elements are
    // ignored, and a shortfall is caught below.
    const std::size_t available = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(declared));
    envelope.model.reserve(available);
    for (std::size_t i = 0; i < available; ++i) {
      const Json& element = buffer[i];
      // Booleans count as 0 and 1; of a number the low 8 bits are kept.
      const std::int64_t value =
          model_json::read_integer(element, kBuffer, std::numeric_limits<std::int64_t>::min() / 2,
                                   std::numeric_limits<std::int64_t>::max() / 2, true);
      // Example: 300 keeps 300 & 0xFF = 44, and -1 becomes 255.
      envelope.model.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFFu));
    }
  }
  // A null buffer holds nothing, so any declared size above zero fails here.
  const std::size_t held = buffer.is_array() ? buffer.size() : 0;
  if (static_cast<std::uint64_t>(declared) > held) {
    model_json::throw_missing_number();
  }
  if (!typeInRange || type < 0 || type > 2) {
    throw ZvException("Invalid calibrator type.", ZV_STATUS_INVALID_ARGUMENT);
  }
  envelope.calibrator_type = static_cast<std::int32_t>(type);
  return envelope;
}

}  // namespace zolvex::calibration
