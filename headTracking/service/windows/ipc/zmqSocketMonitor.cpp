#include "headTracking/service/windows/ipc/zmqSocketMonitor.h"

#include <atomic>
#include <cstring>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/platform.h"
#include "common/zmqUtils.h"

namespace tarsin::head::service::ipc {

namespace {
// A poll or receive that keeps failing is a bug, not a passing condition:
// give up after this many in a row rather than spin.
constexpr int kMaxConsecutiveFailures = 100;
}  // namespace

ZmqSocketMonitor::ZmqSocketMonitor(zmq::context_t& context, zmq::socket_t& socket, Callback callback,
                                   std::function<void()> watch)
    : callback_(std::move(callback)), watch_(std::move(watch)), watched_(socket) {
  zmq::socket_t stopThread;
  MakeInprocPair(context, "ZmqSocketMonitor", stopOwner_, stopThread);
  // Not the object's address: the library unbinds the endpoint of a stopped
  // monitor only later, and a new monitor may sit at the same address.
  static std::atomic<uint64_t> counter{0};
  const std::string endpoint = fmt::format("inproc://monitor{}", ++counter);
  if (zmq_socket_monitor(socket.handle(), endpoint.c_str(), ZMQ_EVENT_ALL) != 0) {
    throw zmq::error_t();
  }
  try {
    zmq::socket_t events(context, zmq::socket_type::pair);
    events.set(zmq::sockopt::linger, 0);
    events.connect(endpoint);
    thread_ = std::thread(&ZmqSocketMonitor::MonitorLoop, this, std::move(stopThread), std::move(events));
  } catch (...) {
    zmq_socket_monitor(socket.handle(), nullptr, 0);
    throw;
  }
}

ZmqSocketMonitor::~ZmqSocketMonitor() {
  if (!thread_.joinable()) {
    return;
  }
  // Monitoring goes off before the thread closes its event socket: an event
  // for a closed reader would stall the library's I/O thread.
  zmq_socket_monitor(watched_.handle(), nullptr, 0);
  try {
    stopOwner_.send(zmq::message_t(), zmq::send_flags::dontwait);
  } catch (const zmq::error_t&) {
    // Context shut down: the thread ends on its own.
  }
  thread_.join();
}

bool ReadMonitorEvent(zmq::socket_t& events, const ZmqSocketMonitor::Callback& callback) {
  zmq::message_t first;
  if (!detail::RecvRetry(events, first, zmq::recv_flags::dontwait)) {
    return false;
  }
  if (first.size() == 0) {
    return true;
  }
  const auto header = DecodeMonitorHeader(first.data(), first.size());
  if (!header) {
    log::Error("[ZmqSocketMonitor.background] unexpected header message size: got {}, expected {}", first.size(),
               ZmqSocketMonitor::kHeaderSize);
    DiscardRemainingParts(first, events, false);
    return true;
  }
  zmq::message_t endpoint;
  if (first.more()) {
    detail::RecvRetry(events, endpoint, zmq::recv_flags::none);
    DiscardRemainingParts(endpoint, events, false);
  }
  const std::string_view text(static_cast<const char*>(endpoint.data()), endpoint.size());
  log::Debug("[ZmqSocketMonitor.background] Got {} ({}) event with value {} and payload {}",
             MonitorEventName(header->event), header->event, header->value, text);
  if (callback) {
    callback(*header, text);
  }
  return true;
}

void ZmqSocketMonitor::MonitorLoop(zmq::socket_t stop, zmq::socket_t events) {
  SetCurrentThreadName("tht-zmq-monitor");
  log::Debug("[ZmqSocketMonitor.background] Starting");
  zmq_pollitem_t items[] = {{events.handle(), 0, ZMQ_POLLIN, 0}, {stop.handle(), 0, ZMQ_POLLIN, 0}};
  int failures = 0;
  bool running = true;
  // Errors other than the context's end are logged and the loop goes on:
  // leaving it while monitoring is on would freeze every client connection.
  while (running && failures < kMaxConsecutiveFailures) {
    try {
      PollRetry(items, 2, watch_ ? kWatchPeriod : std::chrono::milliseconds(-1));
      if (items[0].revents & ZMQ_POLLIN) {
        // Every queued event before `watch`: it may act on a descriptor
        // whose disconnect is among them.
        while (ReadMonitorEvent(events, callback_)) {
        }
      }
      if (watch_) {
        watch_();
      }
      if (items[1].revents & ZMQ_POLLIN) {
        zmq::message_t message;
        detail::RecvRetry(stop, message, zmq::recv_flags::dontwait);
        running = false;
      }
      failures = 0;
    } catch (const zmq::error_t& e) {
      log::Error("[ZmqSocketMonitor.background] network error: {} ({})", e.what(), e.num());
      running = e.num() != ETERM;
      ++failures;
    } catch (const std::exception& e) {
      log::Error("[ZmqSocketMonitor.background] {} ({})", e.what(), detail::DemangledName(typeid(e)));
      ++failures;
    }
  }
  log::Debug("[ZmqSocketMonitor.background] Shutting down");
}

std::string_view MonitorEventName(uint16_t event) noexcept {
  switch (event) {
    case 1:
      return "connected";
    case 2:
      return "connect delayed";
    case 4:
      return "connect retried";
    case 8:
      return "listening";
    case 16:
      return "bind failed";
    case 32:
      return "accepted";
    case 64:
      return "accept failed";
    case 128:
      return "closed";
    case 256:
      return "close failed";
    case 512:
      return "disconnected";
    case 1024:
      return "monitor stopped";
    case 2048:
      return "handshake failed no detail";
    case 4096:
      return "handshake succeeded";
    case 8192:
      return "handshake failed protocol";
    case 16384:
      return "handshake failed auth";
    default:
      return "unknown";
  }
}

std::optional<ZmqSocketMonitor::Header> DecodeMonitorHeader(const void* data, size_t size) noexcept {
  if (size != ZmqSocketMonitor::kHeaderSize) {
    return std::nullopt;
  }
  ZmqSocketMonitor::Header header;
  std::memcpy(&header.event, data, sizeof header.event);
  std::memcpy(&header.value, static_cast<const uint8_t*>(data) + sizeof header.event, sizeof header.value);
  return header;
}

}  // namespace tarsin::head::service::ipc
