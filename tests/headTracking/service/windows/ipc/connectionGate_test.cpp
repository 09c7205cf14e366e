// The gate that caps a socket's connections, fed monitor events by hand over
// plain TCP connections on loopback: it refuses the connection that went over
// the cap, never one that took its descriptor number since. And the caps
// leave descriptors to spare.

#include "headTracking/service/windows/ipc/connectionGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"

namespace tarsin::head::service::ipc {
namespace {

constexpr uint16_t kAccepted = 32;
constexpr uint16_t kDisconnected = 512;

ZmqSocketMonitor::Header Event(uint16_t event, int fd) { return {event, static_cast<uint32_t>(fd)}; }

// A listening socket on loopback and the connections made to it: the
// client's end and the end we accepted (what the monitor would name).
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = address;
  }
  ~Listener() { close(fd_); }

  uint16_t port() const { return ntohs(address_.sin_port); }

  struct Connection {
    int client = -1;
    int accepted = -1;
  };
  Connection Connect() {
    Connection connection;
    connection.client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(connection.client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    connection.accepted = accept(fd_, nullptr, nullptr);
    EXPECT_GE(connection.accepted, 0);
    return connection;
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

// Whether our end of the connection was shut down: the client reads the end
// of the stream (at once: the shutdown happened before we look).
bool ShutDown(const Listener::Connection& connection) {
  pollfd item{connection.client, POLLIN, 0};
  if (poll(&item, 1, 200) != 1) {
    return false;
  }
  char byte;
  return recv(connection.client, &byte, 1, MSG_DONTWAIT) == 0;
}

void Close(const Listener::Connection& connection) {
  close(connection.client);
  close(connection.accepted);
}

TEST(ConnectionGate, RefusesOnlyConnectionsOfItsSocketOverTheCap) {
  Listener data;
  Listener control;
  ConnectionGate gate("data", data.port(), 1);
  const auto served = data.Connect();
  const auto over = data.Connect();
  const auto other = control.Connect();
  EXPECT_EQ(gate.OnEvent(Event(kAccepted, served.accepted)), ConnectionGate::Change::Admitted);
  EXPECT_EQ(gate.OnEvent(Event(kAccepted, served.accepted)), ConnectionGate::Change::None) << "repeated";
  EXPECT_EQ(gate.OnEvent(Event(kAccepted, over.accepted)), ConnectionGate::Change::None);
  // An "accepted" event whose number is now a live connection of another
  // socket (its own connection came and went).
  EXPECT_EQ(gate.OnEvent(Event(kAccepted, other.accepted)), ConnectionGate::Change::None);
  gate.SettlePending();
  EXPECT_FALSE(ShutDown(served));
  EXPECT_TRUE(ShutDown(over));
  EXPECT_FALSE(ShutDown(other)) << "a connection of another socket was shut down";
  EXPECT_EQ(gate.refused(), 1u);
  // The refused connection's disconnect changes nothing; the served one's
  // frees its place.
  EXPECT_EQ(gate.OnEvent(Event(kDisconnected, over.accepted)), ConnectionGate::Change::None);
  EXPECT_EQ(gate.OnEvent(Event(kDisconnected, served.accepted)), ConnectionGate::Change::Left);
  EXPECT_TRUE(gate.admitted().empty());
  for (const auto& connection : {served, over, other}) {
    Close(connection);
  }
}

TEST(ConnectionGate, ADescriptorTakenByANewConnectionMeanwhileIsLeftAlone) {
  Listener data;
  ConnectionGate gate("data", data.port(), 1);
  const auto served = data.Connect();
  ASSERT_EQ(gate.OnEvent(Event(kAccepted, served.accepted)), ConnectionGate::Change::Admitted);

  // Over the cap, but gone by the time the events are read: its disconnect
  // is among them, and its number already belongs to a newcomer.
  auto gone = data.Connect();
  const int number = gone.accepted;
  Close(gone);
  const auto newcomer = data.Connect();
  ASSERT_EQ(newcomer.accepted, number) << "the test needs the number reused";
  gate.OnEvent(Event(kAccepted, number));
  gate.OnEvent(Event(kDisconnected, number));
  gate.SettlePending();
  EXPECT_FALSE(ShutDown(newcomer)) << "refused in place of a connection that was gone";

  // Over the cap and gone after its events were read, its number taken
  // before the refusal: the newcomer is somebody else.
  gate.OnEvent(Event(kAccepted, newcomer.accepted));
  Close(newcomer);
  const auto later = data.Connect();
  ASSERT_EQ(later.accepted, number);
  gate.SettlePending();
  EXPECT_FALSE(ShutDown(later)) << "refused in place of a connection that was gone";

  // Its own event, still over the cap, refuses it.
  gate.OnEvent(Event(kAccepted, later.accepted));
  gate.SettlePending();
  EXPECT_TRUE(ShutDown(later));
  EXPECT_FALSE(ShutDown(served));
  Close(served);
  Close(later);
}

TEST(ConnectionGate, ANewcomerTakesThePlaceItsOwnerGivesUpOrIsRefused) {
  Listener data;
  ConnectionGate gate("data", data.port(), 1);
  const auto idle = data.Connect();
  const auto newcomer = data.Connect();
  const auto late = data.Connect();
  ASSERT_EQ(gate.OnEvent(Event(kAccepted, idle.accepted)), ConnectionGate::Change::Admitted);

  gate.OnEvent(Event(kAccepted, newcomer.accepted));
  int asked = 0;
  auto settled = gate.SettlePending([&]() -> std::optional<uint32_t> {
    ++asked;
    return static_cast<uint32_t>(idle.accepted);
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(settled.admitted, std::vector<uint32_t>{static_cast<uint32_t>(newcomer.accepted)});
  EXPECT_EQ(settled.evicted, std::vector<uint32_t>{static_cast<uint32_t>(idle.accepted)});
  EXPECT_TRUE(ShutDown(idle));
  EXPECT_FALSE(ShutDown(newcomer));
  EXPECT_EQ(gate.refused(), 0u);
  // The one that gave up its place no longer counts when it goes.
  EXPECT_EQ(gate.OnEvent(Event(kDisconnected, idle.accepted)), ConnectionGate::Change::None);

  // Nobody to give up a place: refused as before.
  gate.OnEvent(Event(kAccepted, late.accepted));
  settled = gate.SettlePending([]() -> std::optional<uint32_t> { return std::nullopt; });
  EXPECT_TRUE(settled.admitted.empty());
  EXPECT_TRUE(ShutDown(late));
  EXPECT_EQ(gate.refused(), 1u);

  // A place that came free before the settling is simply taken.
  const auto next = data.Connect();
  gate.OnEvent(Event(kAccepted, next.accepted));
  EXPECT_EQ(gate.OnEvent(Event(kDisconnected, newcomer.accepted)), ConnectionGate::Change::Left);
  settled = gate.SettlePending();
  EXPECT_EQ(settled.admitted, std::vector<uint32_t>{static_cast<uint32_t>(next.accepted)});
  EXPECT_FALSE(ShutDown(next));
  for (const auto& connection : {idle, newcomer, late, next}) {
    Close(connection);
  }
}

TEST(ConnectionGate, AnEvictionLeavesADescriptorThatChangedHandsAlone) {
  Listener data;
  ConnectionGate gate("data", data.port(), 1);
  auto idle = data.Connect();
  ASSERT_EQ(gate.OnEvent(Event(kAccepted, idle.accepted)), ConnectionGate::Change::Admitted);
  const auto newcomer = data.Connect();
  gate.OnEvent(Event(kAccepted, newcomer.accepted));
  // The place's holder went, its disconnect not read yet, and its number is
  // another connection's now.
  const int number = idle.accepted;
  Close(idle);
  const auto other = data.Connect();
  ASSERT_EQ(other.accepted, number) << "the test needs the number reused";
  const auto settled = gate.SettlePending([&]() -> std::optional<uint32_t> { return static_cast<uint32_t>(number); });
  EXPECT_EQ(settled.evicted, std::vector<uint32_t>{static_cast<uint32_t>(number)});
  EXPECT_EQ(settled.admitted, std::vector<uint32_t>{static_cast<uint32_t>(newcomer.accepted)});
  EXPECT_FALSE(ShutDown(other)) << "shut down in place of a connection that was gone";
  EXPECT_FALSE(ShutDown(newcomer));
  Close(newcomer);
  Close(other);
}

TEST(ClientCaps, LeaveTheReserveFree) {
  const struct Case {
    ClientCaps wanted;
    uint64_t limit;
    uint64_t open;
    ClientCaps expected;
  } cases[] = {
      {{32, 256}, 1024, 50, {32, 256}},            // fits
      {{32, 256}, 1u << 20, 50, {32, 256}},        // a raised limit
      {{32, 256}, 256, 50, {32, 256 - 50 - 32 - kDescriptorReserve}},
      {{1000, 256}, 1024, 24, {436, 256}},         // half of what is left for data
      {{32, 256}, 100, 90, {1, 1}},                // nothing left: one each
  };
  for (const auto& c : cases) {
    const ClientCaps caps = FitCaps(c.wanted, c.limit, c.open);
    EXPECT_EQ(caps.data, c.expected.data) << c.limit << " " << c.open;
    EXPECT_EQ(caps.control, c.expected.control) << c.limit << " " << c.open;
  }
}

}  // namespace
}  // namespace tarsin::head::service::ipc
