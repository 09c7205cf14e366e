/*
 * Turns calibration JSON documents into encrypted bytes and back, and reads single members with
 * range and finiteness checks. For members of the wrong type, the readers let the JSON library
 * throw its own errors. They add ZvException refusals for values the library accepts but the
 * models cannot use.
 */
#include "zolvex/calibration/model_json.h"

#include <cmath>
#include <string>

#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"

namespace zolvex::model_json {

namespace {

std::string calibration_key() { return std::string(encryption::keys::kCalibrationModel); }

[[noreturn]] void throw_out_of_range(const char* name) {
  throw ZvException(std::string("Invalid calibration model: \"") + name + "\" is out of range",
                    ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace

std::vector<unsigned char> encrypt_document(const Json& document) {
  const std::string encrypted = encryption::encrypt_string(document.dump(), calibration_key(), 1);
  return {encrypted.begin(), encrypted.end()};
}

Json decrypt_document(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) {
    throw ZvException("Invalid size or model", ZV_STATUS_INVALID_ARGUMENT);
  }
  const std::string text =
      encryption::decrypt_string(std::string(reinterpret_cast<const char*>(bytes), size), calibration_key(), 1);
  return Json::parse(text);
}

Json& member(Json& document, const char* key) { return document[key]; }

std::int64_t read_integer(const Json& value, const char* name, std::int64_t lo, std::int64_t hi, bool acceptBoolean) {
  std::int64_t result = 0;
  if (acceptBoolean && value.is_boolean()) {
    result = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Compared before the cast: a value above the int64 range, such as 2^63, would become negative
    // and could slip past the final check.
    if (u > static_cast<std::uint64_t>(hi)) {
      throw_out_of_range(name);
    }
    result = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    result = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // Range-checked before the conversion: a float outside the integer's
    // range has no defined conversion.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
      throw_out_of_range(name);
    }
    result = static_cast<std::int64_t>(d);
  } else {
    (void)value.get<double>();  // the JSON library's type error for this type
    // Reached when the library can read the value as a number, such as a boolean while
    // acceptBoolean is off; the value is refused all the same.
    throw_out_of_range(name);
  }
  // Catches signed integers and booleans outside [lo, hi], for example -1 for a width whose lo is
  // 0.
  if (result < lo || result > hi) {
    throw_out_of_range(name);
  }
  return result;
}

double read_finite(const Json& value, const char* name) {
  const auto d = value.get<double>();
  if (!std::isfinite(d)) {
    throw_invalid((std::string("\"") + name + "\" is not finite").c_str());
  }
  return d;
}

std::vector<double> read_finite_array(const Json& value, const char* name) {
  // A non-array, or an element the library cannot read as a number, throws the library's type
  // error; this loop checks only finiteness.
  auto values = value.get<std::vector<double>>();
  for (double d : values) {
    if (!std::isfinite(d)) {
      throw_invalid((std::string("\"") + name + "\" holds a value that is not finite").c_str());
    }
  }
  return values;
}

bool read_boolean(const Json& value) { return value.get<bool>(); }

void throw_missing_number() {
  (void)Json().get<double>();
  throw ZvException("type must be number, but is null",
                    ZV_STATUS_FAILURE);  // not reached
}

void throw_invalid(const char* what) {
  throw ZvException(std::string("Invalid calibration model: ") + what, ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace zolvex::model_json
