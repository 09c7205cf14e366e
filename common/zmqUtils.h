#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>
#include <zmq.hpp>

#include "common/exception.h"

namespace tarsin {

// A peer broke the framing of a message (wrong part size, missing or extra
// part). Failures of the messaging library itself stay zmq::error_t.
class ProtocolError : public Exception {
 public:
  using Exception::Exception;
};

namespace detail {
// Readable name of a type ("bool", "int", "tarsin::Foo"); the mangled name
// when it cannot be demangled.
std::string DemangledName(const std::type_info& type);

// Receive that resumes after a signal; nullopt only for would-block.
zmq::recv_result_t RecvRetry(zmq::socket_ref socket, zmq::message_t& message, zmq::recv_flags flags);

[[noreturn]] void ThrowWrongSize(const std::string& typeName, size_t got, size_t expected, SourceLocation where);

// Reads a fixed-size value out of a part. Booleans and enumerations are read
// through an integer of their size: the bytes come from a peer, and a byte
// 0x05 is not a valid bool object.
template <typename T>
T ValueFromBytes(const void* bytes) {
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t raw;
    std::memcpy(&raw, bytes, 1);
    return raw != 0;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw;
    std::memcpy(&raw, bytes, sizeof raw);
    return static_cast<T>(raw);
  } else {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
}
}  // namespace detail

template <typename T>
std::string TypeName() {
  return detail::DemangledName(typeid(T));
}

// zmq_poll that resumes after a signal. Returns the number of ready items.
int PollRetry(zmq_pollitem_t* items, size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// Sends one value as one part of exactly sizeof(T) bytes.
template <typename T>
void Send(zmq::socket_ref socket, const T& value, zmq::send_flags flags = zmq::send_flags::none) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto sent = socket.send(zmq::const_buffer(&value, sizeof(T)), flags);
  if (!sent || *sent != sizeof(T)) {
    TARSIN_THROW(ProtocolError, fmt::format("Failed to send \"{}\"", TypeName<T>()));
  }
}

// Receives one part (blocking) that must be exactly sizeof(T) bytes.
template <typename T>
T Recv(zmq::socket_ref socket, zmq::message_t& message) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!detail::RecvRetry(socket, message, zmq::recv_flags::none)) {
    message.rebuild();
  }
  if (message.size() != sizeof(T)) {
    detail::ThrowWrongSize(TypeName<T>(), message.size(), sizeof(T), TARSIN_SOURCE_LOCATION);
  }
  return detail::ValueFromBytes<T>(message.data());
}

// Receives the next part of the current multipart message into `message`.
// Throws ProtocolError when the last part had no more flag; nullopt when the
// library reports would-block.
std::optional<size_t> RecvMore(zmq::socket_ref socket, zmq::message_t& message);

// RecvMore, then the size check of Recv<T>.
template <typename T>
T RecvMore(zmq::socket_ref socket, zmq::message_t& message) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!message.more()) {
    TARSIN_THROW(ProtocolError, "Unexpected protocol: more messages expected");
  }
  if (!detail::RecvRetry(socket, message, zmq::recv_flags::none)) {
    message.rebuild();
  }
  if (message.size() != sizeof(T)) {
    detail::ThrowWrongSize(TypeName<T>(), message.size(), sizeof(T), TARSIN_SOURCE_LOCATION);
  }
  return detail::ValueFromBytes<T>(message.data());
}

// Drops the parts that follow `message` in its multipart message.
void DiscardRemainingParts(zmq::message_t& message, zmq::socket_ref socket, bool log);

// Two connected PAIR sockets on a fresh inproc endpoint "inproc://{name}{hex}"
// (stop signals for background threads). Returns the endpoint.
std::string MakeInprocPair(zmq::context_t& context, std::string_view name, zmq::socket_t& bound,
                           zmq::socket_t& connected);

}  // namespace tarsin
