/*
 * Fixed-size records sent over a service's control socket: a request holding a control code, and a
 * reply holding a result and the service's status. ToWire and FromWire convert between Status and
 * the wire form.
 */
#pragma once

// What travels over a service's control socket: one request, one reply.

#include <cstdint>

#include "compat/service/serviceManager.h"

namespace tarsin::compat::svc::detail {

struct ControlRequest {
  uint32_t control;
};

struct WireStatus {
  uint32_t state;
  uint32_t controlsAccepted;
  uint32_t win32ExitCode;
  uint32_t serviceExitCode;
  uint32_t checkPoint;
  uint32_t waitHint;
  int64_t pid;
};

struct ControlReply {
  uint32_t result;  // 0, or the handler's error number
  uint32_t reserved;
  WireStatus status;
};

inline WireStatus ToWire(const Status& s) {
  return {static_cast<uint32_t>(s.state), s.controlsAccepted, s.win32ExitCode, s.serviceExitCode, s.checkPoint,
          s.waitHint, s.pid};
}

inline Status FromWire(const WireStatus& w) {
  Status s;
  // A state number outside 1..4 from the other end, such as 0 or 9, reads as State::Stopped
  // instead of being cast to an enumerator.
  s.state = w.state >= 1 && w.state <= 4 ? static_cast<State>(w.state) : State::Stopped;
  s.controlsAccepted = w.controlsAccepted;
  s.win32ExitCode = w.win32ExitCode;
  s.serviceExitCode = w.serviceExitCode;
  s.checkPoint = w.checkPoint;
  s.waitHint = w.waitHint;
  s.pid = w.pid;
  return s;
}

}  // namespace tarsin::compat::svc::detail
