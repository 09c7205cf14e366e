#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <zmq.hpp>

namespace tarsin::head::service::ipc {

// Watches one socket through the library's socket monitor and hands every
// event to a callback on a background thread of its own.
class ZmqSocketMonitor {
 public:
  // First part of a monitor event: 6 bytes, event then value, host order.
  struct Header {
    uint16_t event = 0;
    uint32_t value = 0;  // a descriptor or an error number, by event
  };
  static constexpr size_t kHeaderSize = 6;

  using Callback = std::function<void(const Header&, const std::string_view&)>;
  // How often `watch` runs on the monitor's thread, besides after events.
  static constexpr std::chrono::milliseconds kWatchPeriod{20};

  // `socket` must outlive the monitor; its owner destroys the monitor first,
  // at a time when no other thread uses the socket. `watch`, when given,
  // runs on the monitor's thread every kWatchPeriod and once the events
  // queued so far have all been handed to the callback.
  ZmqSocketMonitor(zmq::context_t& context, zmq::socket_t& socket, Callback callback,
                   std::function<void()> watch = {});
  ~ZmqSocketMonitor();

  ZmqSocketMonitor(const ZmqSocketMonitor&) = delete;
  ZmqSocketMonitor& operator=(const ZmqSocketMonitor&) = delete;

 private:
  void MonitorLoop(zmq::socket_t stop, zmq::socket_t events);

  Callback callback_;
  std::function<void()> watch_;
  zmq::socket_ref watched_;
  zmq::socket_t stopOwner_;
  std::thread thread_;
};

// "accepted", "disconnected", ...; "unknown" for codes outside the table.
std::string_view MonitorEventName(uint16_t event) noexcept;

// Reads one event from a monitor's event socket (non-blocking), logs it and
// hands it to the callback. Malformed events are logged and drained. False
// when nothing was waiting.
bool ReadMonitorEvent(zmq::socket_t& events, const ZmqSocketMonitor::Callback& callback);

// The header of a monitor event; nullopt unless the part is exactly 6 bytes.
std::optional<ZmqSocketMonitor::Header> DecodeMonitorHeader(const void* data, size_t size) noexcept;

}  // namespace tarsin::head::service::ipc
