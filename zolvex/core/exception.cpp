/*
 * Turns the exception being handled into a status and message for a boundary that must not throw.
 */
#include "zolvex/core/exception.h"

#include <exception>
#include <new>

namespace zolvex {

Failure translate_current_exception() noexcept {
  // With nothing in flight, the bare rethrow below would terminate, so success is reported.
  if (!std::current_exception()) {
    return {ZV_STATUS_SUCCESS, std::string()};
  }
  try {
    // Rethrowing lets the catch clauses pick the first matching type in their order.
    try {
      throw;
    } catch (const ZvException& e) {
      return {e.status(), e.what()};
    } catch (const std::bad_alloc& e) {
      return {ZV_STATUS_INVALID_OBJECT, e.what()};
    } catch (const std::exception& e) {
      return {ZV_STATUS_FAILURE, e.what()};
    } catch (...) {
      return {ZV_STATUS_FAILURE, "Unknown exception"};
    }
  } catch (...) {
    // Copying the text itself ran out of memory.
    return {ZV_STATUS_INVALID_OBJECT, std::string()};
  }
}

}  // namespace zolvex
