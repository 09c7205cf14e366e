/*
 * Out-of-line helpers for the messaging wrappers: readable type names, receive and poll loops that
 * resume after a signal interrupts them, multipart framing checks, and creation of a connected
 * inproc socket pair.
 */
#include "common/zmqUtils.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "common/logging.h"

namespace tarsin {

namespace detail {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free releases it; status 0 means it
  // succeeded.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

zmq::recv_result_t RecvRetry(zmq::socket_ref socket, zmq::message_t& message, zmq::recv_flags flags) {
  for (;;) {
    try {
      return socket.recv(message, flags);
    } catch (const zmq::error_t& e) {
      // Only EINTR is retried; every other error reaches the caller.
      if (e.num() != EINTR) {
        throw;
      }
    }
  }
}

void ThrowWrongSize(const std::string& typeName, size_t got, size_t expected, SourceLocation where) {
  throw ProtocolError(fmt::format("Failed to recv \"{}\": wrong size {}, expected {}", typeName, got, expected),
                      where);
}

}  // namespace detail

int PollRetry(zmq_pollitem_t* items, size_t count, std::chrono::milliseconds timeout) {
  for (;;) {
    // A negative result is an error, and zmq::error_t() picks up zmq_errno; the default timeout of
    // -1 waits without limit.
    const int rc = zmq_poll(items, static_cast<int>(count), static_cast<long>(timeout.count()));
    if (rc >= 0) {
      return rc;
    }
    if (zmq_errno() != EINTR) {
      throw zmq::error_t();
    }
  }
}

std::optional<size_t> RecvMore(zmq::socket_ref socket, zmq::message_t& message) {
  // The previous part's more flag decides whether another part exists; without it the receive
  // would take the first part of the next message.
  if (!message.more()) {
    TARSIN_THROW(ProtocolError, "Unexpected protocol: more messages expected");
  }
  const auto received = detail::RecvRetry(socket, message, zmq::recv_flags::none);
  if (!received) {
    return std::nullopt;
  }
  return *received;
}

void DiscardRemainingParts(zmq::message_t& message, zmq::socket_ref socket, bool log) {
  while (message.more()) {
    // Without a part there is nothing left to drop; stop rather than spin.
    if (!detail::RecvRetry(socket, message, zmq::recv_flags::none)) {
      return;
    }
    if (log) {
      fmt::memory_buffer text;
      // Each dropped part is logged as its size, then each byte in hex, e.g. "2 - [0a] [ff]".
      fmt::format_to(std::back_inserter(text), "{} -", message.size());
      const auto* bytes = static_cast<const uint8_t*>(message.data());
      for (size_t i = 0; i < message.size(); ++i) {
        fmt::format_to(std::back_inserter(text), " [{:02x}]", bytes[i]);
      }
      log::Debug("Unexpected part of multipart message: {}", std::string_view(text.data(), text.size()));
    }
  }
}

std::string MakeInprocPair(zmq::context_t& context, std::string_view name, zmq::socket_t& bound,
                           zmq::socket_t& connected) {
  zmq::socket_t first(context, zmq::socket_type::pair);
  // The socket's handle address in hex keeps this endpoint apart from those of other live sockets
  // that share the name.
  const std::string endpoint =
      fmt::format("inproc://{}{:x}", name, reinterpret_cast<uintptr_t>(static_cast<void*>(first.handle())));
  first.bind(endpoint);
  zmq::socket_t second(context, zmq::socket_type::pair);
  second.connect(endpoint);
  // The caller's sockets are replaced only after bind and connect both succeeded, so a throw
  // leaves them untouched.
  bound = std::move(first);
  connected = std::move(second);
  return endpoint;
}

}  // namespace tarsin
