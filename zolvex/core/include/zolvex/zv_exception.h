#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "zolvex/zv_export.h"
#include "zolvex/zv_status.h"

namespace zolvex::exception {

// The library's one failure type. Deliberately not a std::exception and
// without heap memory, so it copies bitwise and survives low memory; every
// boundary must catch it first, by reference, before standard exceptions.
// Exported, so a catch in any module binds to the library's typeinfo.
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
}  // namespace zolvex
