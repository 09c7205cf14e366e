#pragma once

#include <functional>
#include <string>
#include <utility>

#include "zolvex/core/exception.h"

// (status, message) of the ZvException a call throws; (0, "") when none.
inline std::pair<ZvStatus_enum, std::string> ZvFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const zolvex::ZvException& e) {
    return {e.status(), e.what()};
  }
  return {ZV_STATUS_SUCCESS, std::string()};
}
