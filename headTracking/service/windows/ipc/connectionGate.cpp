/*
 * Caps the connections of one listening socket from its monitor's events, and tells connections
 * apart by local port and peer address, not by descriptor number alone. OnEvent counts accepted
 * descriptors while the gate is under the cap and parks the rest in pending_. SettlePending runs
 * after the queued events are read. For each parked connection whose identity is unchanged, it
 * admits it, swaps it in for a victim, or shuts it down. IdentityOf reads an identity from the
 * socket, and ShutDownIfSame reads it again before acting, so a number reused by another
 * connection is left alone.
 */
#include "headTracking/service/windows/ipc/connectionGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/logging.h"

namespace tarsin::head::service::ipc {

namespace {

constexpr uint16_t kEventAccepted = 32;
constexpr uint16_t kEventClosed = 128;
constexpr uint16_t kEventDisconnected = 512;

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  // Other families have no port, and 0 never matches a gate's port, so IdentityOf rejects them.
  return 0;
}

}  // namespace

bool ConnectionIdentity::operator==(const ConnectionIdentity& other) const {
  // Only the first peerLength bytes are compared, and the lengths must match first, so bytes past
  // the address play no part.
  return localPort == other.localPort && peerLength == other.peerLength &&
         std::memcmp(&peer, &other.peer, peerLength) == 0;
}

std::optional<ConnectionIdentity> IdentityOf(int fd, uint16_t localPort) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // A descriptor of another socket, or one that is not an IP socket, reports a different local
  // port and is turned away here.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || PortOf(local) != localPort ||
      localPort == 0) {
    return std::nullopt;
  }
  ConnectionIdentity identity;
  identity.localPort = localPort;
  identity.peerLength = sizeof identity.peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&identity.peer), &identity.peerLength) != 0) {
    return std::nullopt;  // a listener, or a connection already reset
  }
  return identity;
}

bool ShutDownIfSame(uint32_t fd, const std::optional<ConnectionIdentity>& identity) {
  if (!identity || IdentityOf(static_cast<int>(fd), identity->localPort) != identity) {
    return false;
  }
  ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  return true;
}

ConnectionGate::ConnectionGate(std::string what, uint16_t localPort, size_t cap)
    : what_(std::move(what)), localPort_(localPort), cap_(cap) {}

ConnectionGate::Change ConnectionGate::OnEvent(const ZmqSocketMonitor::Header& header) {
  const uint32_t fd = header.value;
  if (header.event == kEventAccepted) {
    if (admitted_.count(fd) != 0) {
      return Change::None;  // a repeated event
    }
    if (admitted_.size() < cap_) {
      pending_.erase(fd);
      admitted_.emplace(fd, IdentityOf(static_cast<int>(fd), localPort_));
      return Change::Admitted;
    }
    // Never counted, so its disconnect goes unnoticed as it should.
    pending_[fd] = IdentityOf(static_cast<int>(fd), localPort_);
    return Change::None;
  }
  if (header.event == kEventDisconnected || header.event == kEventClosed) {
    // Gone before it could be refused: the number may be someone else's now.
    pending_.erase(fd);
    // Example: with cap 2, 7 and 9 are served and 11 is accepted and parked; 9's disconnect then
    // frees a place, and SettlePending admits 11.
    return admitted_.erase(fd) > 0 ? Change::Left : Change::None;
  }
  return Change::None;
}

std::optional<ConnectionIdentity> ConnectionGate::IdentityOfAdmitted(uint32_t fd) const {
  const auto it = admitted_.find(fd);
  return it == admitted_.end() ? std::nullopt : it->second;
}

ConnectionGate::Settled ConnectionGate::SettlePending(const VictimPicker& victim) {
  Settled settled;
  for (const auto& [fd, identity] : pending_) {
    if (!identity || IdentityOf(static_cast<int>(fd), localPort_) != identity) {
      continue;
    }
    if (admitted_.size() < cap_) {
      admitted_.emplace(fd, identity);
      settled.admitted.push_back(fd);
      continue;
    }
    if (const auto taken = victim ? victim() : std::nullopt; taken && admitted_.count(*taken) > 0) {
      // Its disconnect, when read, finds it no longer counted; one that is
      // gone already has freed its place, and its number may be another's.
      ShutDownIfSame(*taken, admitted_[*taken]);
      admitted_.erase(*taken);
      settled.evicted.push_back(*taken);
      admitted_.emplace(fd, identity);
      settled.admitted.push_back(fd);
      continue;
    }
    ++refused_;
    // This is true only when refused_ is a power of two, so the warning appears at the 1st, 2nd,
    // 4th and 8th refusals and so on.
    if ((refused_ & (refused_ - 1)) == 0) {
      log::Warn("[ZmqServer] disconnecting {} client {}: {} clients are served already ({} turned away so far)", what_,
                fd, admitted_.size(), refused_);
    }
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  // Every parked connection is decided in this one pass, so none carries over to a later call.
  pending_.clear();
  return settled;
}

}  // namespace tarsin::head::service::ipc
