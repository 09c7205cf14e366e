#pragma once

// Peers of the service's sockets written by hand over plain TCP: a hostile
// peer need not use the messaging library. The benchmarks and the tests
// share them; benchmarks may not reach into tests/, so they live here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsin::testing {

// A plain TCP connection to a tcp://host:port endpoint; -1 on failure.
// `receiveBuffer`, when set, is asked for before connecting; `sendTimeout`,
// when set, bounds the connect too (a service at its limit may leave it
// hanging) and every send after.
inline int ConnectRaw(const std::string& endpoint, int receiveBuffer = 0,
                      std::chrono::milliseconds sendTimeout = std::chrono::milliseconds::zero()) {
  const size_t colon = endpoint.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  inet_pton(AF_INET, endpoint.substr(6, colon - 6).c_str(), &address.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (sendTimeout.count() > 0) {
    const timeval timeout{static_cast<time_t>(sendTimeout.count() / 1000),
                          static_cast<suseconds_t>(sendTimeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false once the service has dropped the connection.
inline bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Frames of the messaging library's wire protocol (version 3.0, no security),
// written by hand: a hostile peer need not use the library.
namespace zmtp {

inline std::string Frame(std::string_view body, bool more, bool command = false) {
  std::string out(1, static_cast<char>((more ? 1 : 0) | (command ? 4 : 0)));
  if (body.size() <= 255) {
    out += static_cast<char>(body.size());
  } else {
    out[0] = static_cast<char>(out[0] | 2);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<uint64_t>(body.size()) >> shift) & 0xFF);
    }
  }
  out.append(body);
  return out;
}

constexpr size_t kGreetingSize = 64;

// A client's greeting: version 3.0, the NULL mechanism.
inline std::string Greeting() {
  std::string greeting(kGreetingSize, '\0');
  greeting[0] = '\xFF';
  greeting[9] = '\x7F';
  greeting[10] = 3;
  greeting.replace(12, 4, "NULL");
  return greeting;
}

// The READY command of a peer of the given socket type ("SUB", "DEALER").
inline std::string Ready(std::string_view socketType) {
  std::string body = "\x05READY\x0BSocket-Type";
  body += std::string(3, '\0') + static_cast<char>(socketType.size());
  body.append(socketType);
  return Frame(body, false, true);
}

// Reads the far end's greeting, waiting until `until` at most; false when it
// did not come whole.
inline bool ReadGreeting(int fd, std::chrono::steady_clock::time_point until) {
  char theirs[kGreetingSize];
  size_t received = 0;
  while (received < kGreetingSize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd item{fd, POLLIN, 0};
    if (left <= 0 || poll(&item, 1, static_cast<int>(left)) != 1) {
      return false;
    }
    const ssize_t n = recv(fd, theirs + received, kGreetingSize - received, 0);
    if (n <= 0) {
      return false;
    }
    received += static_cast<size_t>(n);
  }
  return true;
}

// A connected peer of the given socket type: its greeting, the service's
// greeting (the library wants it answered before anything more comes), and
// its READY. -1 when the service did not take part.
inline int Connect(const std::string& endpoint, std::string_view socketType, int receiveBuffer = 0) {
  const int fd = ConnectRaw(endpoint, receiveBuffer);
  if (fd < 0) {
    return -1;
  }
  const timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (!SendAll(fd, Greeting()) || !ReadGreeting(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10)) ||
      !SendAll(fd, Ready(socketType))) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::string Subscription(std::string_view topic) { return Frame("\x01" + std::string(topic), false); }
inline std::string Cancellation(std::string_view topic) {
  return Frame(std::string(1, '\0') + std::string(topic), false);
}

}  // namespace zmtp

// Whether the far end closes `fd` within `wait`; whatever it sends meanwhile
// is read and dropped.
inline bool ClosedByService(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd item{fd, POLLIN, 0};
    if (poll(&item, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return true;
    }
  }
}

}  // namespace tarsin::testing
