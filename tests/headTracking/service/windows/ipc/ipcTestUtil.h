/*
 * Stands in for the server's owner and drives ZeroMQ sockets for the IPC tests. FakeDelegate
 * records each delegate call as text such as "SetLogLevel(3)", and tests drain these with
 * TakeCalls. It counts connects and disconnects, and it can be told to throw from SetLogLevel or
 * for one back end. All of its state sits behind one mutex, and counter changes wake
 * WaitForCounts. The free helpers send and receive whole multipart messages, poll for readability
 * and turn a type code into the bytes of a type part.
 */
#pragma once

// Fakes and clients for the IPC server tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "common/zmqUtils.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/windows/ipc/ipcServer.h"

namespace tarsin::head::service::ipc::testing {

constexpr auto kWait = std::chrono::seconds(5);  // only bounds a failing test

// Records what the server asks of its owner.
class FakeDelegate final : public ServerDelegate {
 public:
  void OnConnect() override { Bump(connects_); }
  void OnDisconnect() override { Bump(disconnects_); }
  void GetServerHelloInfo(ServerHelloInfo& info) override {
    Record("GetServerHelloInfo");
    // The caller's info is overwritten with the hello field, which tests may change.
    info = hello;
  }
  void SetLogLevel(uint32_t level) override {
    // The call is recorded before any throw, so a rejected call still shows up in TakeCalls.
    Record("SetLogLevel(" + std::to_string(level) + ")");
    if (failSetLogLevel) {
      throw std::runtime_error("log level rejected");
    }
  }
  void SetFaceDetectorBackend(uint32_t backend) override {
    Record("SetFaceDetectorBackend(" + std::to_string(backend) + ")");
    if (refusedBackend && *refusedBackend == backend) {
      throw std::runtime_error("backend " + std::to_string(backend) + " refused");
    }
  }
  void SetProfiling(bool on) override { Record(on ? "SetProfiling(true)" : "SetProfiling(false)"); }

  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mutex_);
    // Returns the calls recorded since the last take and leaves the list empty.
    return std::exchange(calls_, {});
  }
  int connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  int disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  // Waits until connects and disconnects reach the given counts.
  bool WaitForCounts(int connects, int disconnects) {
    std::unique_lock lock(mutex_);
    // Reaching or passing the counts returns true, and running out after kWait returns false.
    // Counts are raised by Bump, which may run on another thread.
    return changed_.wait_for(lock, kWait, [&] { return connects_ >= connects && disconnects_ >= disconnects; });
  }

  ServerHelloInfo hello{"9.8.7", 3};
  bool failSetLogLevel = false;
  std::optional<uint32_t> refusedBackend;  // SetFaceDetectorBackend throws for it

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void Bump(int& counter) {
    {
      std::lock_guard lock(mutex_);
      ++counter;
    }
    // Waiters are notified after the lock is released, so they wake without contending for it.
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  int connects_ = 0;
  int disconnects_ = 0;
};

inline std::vector<std::string> ReceiveAll(zmq::socket_t& socket) {
  std::vector<std::string> parts;
  zmq::message_t part;
  do {
    // Reading ends early if recv reports no message, and the parts read so far are returned.
    if (!socket.recv(part)) {
      break;
    }
    parts.push_back(part.to_string());
  } while (part.more());
  return parts;
}

inline void SendAll(zmq::socket_t& socket, const std::vector<std::string>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    // Every part but the last carries sndmore; an empty vector sends nothing.
    socket.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

inline bool WaitReadable(zmq::socket_t& socket, std::chrono::milliseconds timeout = kWait) {
  zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  // This returns true only when the poll reports the single item as ready.
  return PollRetry(&item, 1, timeout) == 1;
}

inline std::string TypeCode(int32_t code) {
  const auto bytes = proto::EncodeTypeCode(code);
  // The encoded bytes are copied as-is into a string for use as a message part.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tarsin::head::service::ipc::testing
