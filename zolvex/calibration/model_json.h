#pragma once

// Shared pieces of the calibration model documents: compact JSON encrypted
// with the calibration-model key string at stride 1, and readers for
// members of untrusted documents. The readers keep the JSON library's own
// type errors (302 "type must be number, but is ...") for members of the
// wrong JSON type, and refuse with ZvException status 3 what the library
// would accept but the models cannot use: numbers out of range of the field
// they fill, infinite values.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace zolvex::model_json {

using Json = nlohmann::json;

// Compact text (members in key byte order), encrypted.
std::vector<unsigned char> encrypt_document(const Json& document);
// Null bytes or size 0: status 3 "Invalid size or model". Fewer than 16
// bytes: the encryption's status 6. Text that is not JSON: the JSON
// library's parse error.
Json decrypt_document(const std::uint8_t* bytes, std::size_t size);

// A member of an object document; a missing one reads as null. A document
// that is not an object fails with the JSON library's type error 305.
Json& member(Json& document, const char* key);

// A JSON number (a boolean as 0 or 1 when acceptBoolean) as an integer in
// [lo, hi]; a fractional number is truncated toward zero first. hi must not
// exceed 2^62.
std::int64_t read_integer(const Json& value, const char* name, std::int64_t lo, std::int64_t hi,
                          bool acceptBoolean = false);
double read_finite(const Json& value, const char* name);
// Arrays of numbers; "type must be array, but is ..." for anything else.
std::vector<double> read_finite_array(const Json& value, const char* name);
bool read_boolean(const Json& value);

// The JSON library's own error for a number that is not there:
// type error 302 "type must be number, but is null".
[[noreturn]] void throw_missing_number();
// Status 3 "Invalid calibration model: <what>".
[[noreturn]] void throw_invalid(const char* what);

}  // namespace zolvex::model_json
