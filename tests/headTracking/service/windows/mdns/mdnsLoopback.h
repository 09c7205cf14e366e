#pragma once

// Sockets of the mDNS tests: addresses, and the group joined on loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"

namespace tarsin::head::mdns::testing {

inline sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Joins the mDNS group on the loopback interface and sends to it there.
inline void JoinGroupOnLoopback(int fd) {
  ip_mreq membership{};
  inet_pton(AF_INET, kMdnsGroup, &membership.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof membership.imr_interface);
}

}  // namespace tarsin::head::mdns::testing
