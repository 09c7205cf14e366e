#pragma once

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zolvex/core/export.h"
#include "zolvex/core/status.h"

namespace zolvex::exception {

// The library's one failure type. Deliberately not a std::exception and
// without heap memory, so it copies bitwise and survives low memory; every
// boundary must catch it first, by reference, before standard exceptions.
class ZV_API ZvException {
 public:
  static constexpr std::size_t kMaxMessageLength = 200;

  // Longer messages are cut silently; a null message counts as empty.
  ZvException(const char* message, ZvStatus_enum status) noexcept : status_(status) {
    std::size_t length = 0;
    if (message != nullptr) {
      length = ::strnlen(message, kMaxMessageLength);
      std::memcpy(message_, message, length);
    }
    message_[length] = '\0';
  }
  ZvException(const std::string& message, ZvStatus_enum status) noexcept
      : ZvException(message.c_str(), status) {}

  const char* what() const noexcept { return message_; }
  ZvStatus_enum status() const noexcept { return status_; }

 private:
  ZvStatus_enum status_;
  char message_[kMaxMessageLength + 1];
};

}  // namespace zolvex::exception

namespace zolvex {

using exception::ZvException;

// What a boundary reports for the exception in flight.
struct Failure {
  ZvStatus_enum status;
  std::string message;
};

// Call only inside a catch block. ZvException keeps its status and text,
// std::bad_alloc becomes status 2, any other exception status 6.
Failure translate_current_exception() noexcept;

// Checked lookups that fail with the texts callers and tests rely on.
template <typename Map, typename Key>
auto& map_at(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) {
    throw std::out_of_range("invalid map<K, T> key");
  }
  return it->second;
}

template <typename Vector>
auto& vector_at(Vector& vector, std::size_t index) {
  if (index >= vector.size()) {
    throw std::out_of_range("invalid vector<T> subscript");
  }
  return vector[index];
}

}  // namespace zolvex
