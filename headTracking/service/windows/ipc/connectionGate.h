#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "headTracking/service/windows/ipc/zmqSocketMonitor.h"

namespace tarsin::head::service::ipc {

// Who is at the far end of a TCP connection, and on which of our ports: a
// descriptor number may be handed to another connection as soon as the
// library closes it, but this pair stays with the connection.
struct ConnectionIdentity {
  uint16_t localPort = 0;
  sockaddr_storage peer{};
  socklen_t peerLength = 0;

  bool operator==(const ConnectionIdentity& other) const;
};

// The identity of the connection that holds `fd` now; nullopt unless it is
// a TCP connection on `localPort`.
std::optional<ConnectionIdentity> IdentityOf(int fd, uint16_t localPort);

// Shuts `fd` down while it still holds the connection `identity` names;
// false when that connection is gone (the number may be another's now).
bool ShutDownIfSame(uint32_t fd, const std::optional<ConnectionIdentity>& identity);

// Serves the connections of one listening socket up to a cap, from the
// socket monitor's events. A connection past the cap takes the place of one
// that its owner names as not using its own, or is shut down.
//
// The monitor reports a connection by descriptor, and by the time its
// "accepted" event is read the connection may be gone and its number taken
// by another (of this socket or of any other). So a refusal waits until the
// events queued before it have been read: the library reports a disconnect
// before it closes the descriptor, so a connection that went meanwhile has
// its "disconnected" event among them. The refusal then goes only to a
// connection that still has the identity seen when it was accepted.
//
// Monitor thread only.
class ConnectionGate {
 public:
  enum class Change { None, Admitted, Left };

  // `what` names the clients in the log ("data", "control").
  ConnectionGate(std::string what, uint16_t localPort, size_t cap);

  // One monitor event, in the order the monitor reports them. Admitted: the
  // connection now counts; Left: a counted connection went.
  Change OnEvent(const ZmqSocketMonitor::Header& header);

  // Picks a served connection to give up its place, and forgets it; nullopt
  // when none may be taken.
  using VictimPicker = std::function<std::optional<uint32_t>()>;
  struct Settled {
    std::vector<uint32_t> admitted;  // newcomers that now count
    std::vector<uint32_t> evicted;   // served connections shut down for them
  };

  // Settles the connections that came past the cap since the last call and
  // are still there: each is served if a place came free meanwhile, else
  // takes the place of the connection `victim` picks, else is shut down.
  // Call once every queued event has been read.
  Settled SettlePending(const VictimPicker& victim = {});

  // Served connections by descriptor, with the identity read when they
  // were admitted (nullopt: already gone then).
  const std::unordered_map<uint32_t, std::optional<ConnectionIdentity>>& admitted() const { return admitted_; }
  std::optional<ConnectionIdentity> IdentityOfAdmitted(uint32_t fd) const;
  size_t cap() const { return cap_; }
  uint64_t refused() const { return refused_; }

 private:
  std::string what_;
  uint16_t localPort_;
  size_t cap_;
  std::unordered_map<uint32_t, std::optional<ConnectionIdentity>> admitted_;
  // Over the cap, by descriptor, with the identity read when their
  // "accepted" event was (nullopt: the descriptor was no connection of ours).
  std::unordered_map<uint32_t, std::optional<ConnectionIdentity>> pending_;
  uint64_t refused_ = 0;
};

}  // namespace tarsin::head::service::ipc
