#pragma once

// What a call into the eye-tracking library threw, for tests that compare
// statuses and texts.

#include <exception>
#include <functional>
#include <string>

#include <zolvex/zv_exception.h>

namespace zolvex::testing {

struct Thrown {
  bool zv = false;  // a ZvException (else a standard exception, or nothing)
  ZvStatus_enum status = ZV_STATUS_SUCCESS;
  std::string message;
};

inline Thrown thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZvException& e) {
    return {true, e.status(), e.what()};
  } catch (const std::exception& e) {
    return {false, ZV_STATUS_SUCCESS, e.what()};
  }
  return {};
}

}  // namespace zolvex::testing
