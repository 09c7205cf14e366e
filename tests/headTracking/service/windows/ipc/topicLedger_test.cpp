// Who holds which topic on the data socket: the ledger driven by reports
// written by hand, what the messaging library reports and with which
// connection, and the relay that keeps the ledger, cuts off a client that
// adds too many topics at once, and credits what a connection sent just
// before it closed to whoever holds its number when the relay reads it.

#include "headTracking/service/windows/ipc/topicLedger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "bench/support/rawPeer.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"

namespace tarsin::head::service::ipc {
namespace {

using namespace std::chrono_literals;

ClientKey Key(uint32_t fd) {
  ClientKey key{fd, {}};
  key.identity.localPort = 5000;
  auto& peer = reinterpret_cast<sockaddr_in&>(key.identity.peer);
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(40000 + fd));
  key.identity.peerLength = sizeof peer;
  return key;
}

std::string Code(proto::DataMessageType type, size_t length = proto::kTypeCodeSize) {
  const auto code = proto::EncodeTypeCode(static_cast<int32_t>(type));
  return std::string(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(length));
}

TEST(TopicLedger, TheWireTopicsAreThoseOfTheTypeCodes) {
  std::vector<std::string> wire{""};
  for (const auto type : {proto::DataMessageType::Frame, proto::DataMessageType::Error,
                          proto::DataMessageType::FaceDetectorBackend}) {
    for (size_t length = 1; length <= proto::kTypeCodeSize; ++length) {
      wire.push_back(Code(type, length));
    }
  }
  ASSERT_EQ(wire.size(), 13u);
  for (const std::string& topic : wire) {
    EXPECT_TRUE(IsWireTopic(topic)) << ::testing::PrintToString(topic);
  }
  for (const std::string& topic : {std::string("\x03", 1), std::string("\0\0\0\0\0", 5), std::string("\0\x01", 2),
                                  std::string("ab"), std::string("\x01\0\0\x01", 4)}) {
    EXPECT_FALSE(IsWireTopic(topic)) << ::testing::PrintToString(topic);
  }
}

// One report of the data socket, as the relay turns it into a call, and
// what the ledger holds after it.
struct Step {
  enum Kind { Subscribe, Cancel, Leave } kind;
  const char* topic;
  uint32_t client;
  size_t distinct;
  std::vector<std::pair<uint32_t, size_t>> credits;  // client, credit
};

TEST(TopicLedger, ReportsDriveTheCreditsAndTheCuts) {
  const Step steps[] = {
      {Step::Subscribe, "ab", 1, 1, {{1, 1}}},
      {Step::Subscribe, "ab", 1, 1, {{1, 1}}},  // again: nothing new
      // A cancel of a topic never held, which the library reports as well.
      {Step::Cancel, "ab", 2, 1, {{1, 1}, {2, 0}}},
      {Step::Subscribe, "ab", 2, 1, {{1, 1}, {2, 0}}},
      // The first holder cancels: the credit passes on, the topic stays.
      {Step::Cancel, "ab", 1, 1, {{1, 0}, {2, 1}}},
      {Step::Subscribe, "cd", 1, 2, {{1, 1}, {2, 1}}},
      {Step::Subscribe, "cd", 3, 2, {{1, 1}, {3, 0}}},
      // A holder that leaves passes its credits to the next holder...
      {Step::Leave, "", 1, 2, {{1, 0}, {2, 1}, {3, 1}}},
      // ... and takes the topics it alone held with it.
      {Step::Leave, "", 2, 1, {{2, 0}, {3, 1}}},
      {Step::Cancel, "cd", 3, 0, {{3, 0}}},
  };
  TopicLedger ledger;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    switch (step.kind) {
      case Step::Subscribe:
        ledger.Subscribe(step.topic, Key(step.client));
        break;
      case Step::Cancel:
        ledger.Cancel(step.topic, Key(step.client));
        break;
      case Step::Leave:
        ledger.Leave(Key(step.client));
        break;
    }
    EXPECT_EQ(ledger.Distinct(), step.distinct);
    for (const auto& [client, credit] : step.credits) {
      EXPECT_EQ(ledger.Credit(Key(client)), credit) << "client " << client;
    }
  }
  EXPECT_TRUE(ledger.Clients().empty());
}

TEST(TopicLedger, PastTheCapTheMostCreditedGoUntilTheirCreditsCoverTheExcess) {
  TopicLedger ledger;
  const auto add = [&](uint32_t client, int topics) {
    for (int i = 0; i < topics; ++i) {
      ledger.Subscribe("t" + std::to_string(client) + "-" + std::to_string(i), Key(client));
    }
  };
  add(1, 5);
  add(2, 3);
  add(3, 2);
  ledger.Subscribe("t1-0", Key(4));  // holds a topic, credited with none
  EXPECT_EQ(ledger.CreditBytes(Key(1)), 5u * (4 + 3)) << "each subscription takes 3 bytes and the topic";
  EXPECT_TRUE(ledger.Victims(10).empty());
  EXPECT_EQ(ledger.Victims(9), std::vector<ClientKey>{Key(1)});
  EXPECT_EQ(ledger.Victims(5), std::vector<ClientKey>{Key(1)});
  EXPECT_EQ(ledger.Victims(4), (std::vector<ClientKey>{Key(1), Key(2)}));
  // Everybody credited, never the client credited with nothing.
  EXPECT_EQ(ledger.Victims(0).size(), 3u);

  // A client cut off that has not gone yet still answers for its credits.
  EXPECT_TRUE(ledger.MarkCut(Key(1)));
  EXPECT_FALSE(ledger.MarkCut(Key(1)));
  EXPECT_TRUE(ledger.Victims(5).empty());
  EXPECT_EQ(ledger.Victims(4), std::vector<ClientKey>{Key(2)});
  EXPECT_EQ(ledger.CutClients(), std::vector<ClientKey>{Key(1)});
  // Once it is gone, the topic it shared is the next holder's to answer for.
  ledger.Leave(Key(1));
  EXPECT_EQ(ledger.Distinct(), 6u);
  EXPECT_EQ(ledger.Credit(Key(4)), 1u);
  EXPECT_EQ(ledger.CreditBytes(Key(4)), 4u + 3);
  EXPECT_EQ(ledger.Victims(5), std::vector<ClientKey>{Key(2)});
  EXPECT_TRUE(ledger.CutClients().empty());
}

TEST(TopicLedger, PruningDropsTheHoldersThatLeft) {
  TopicLedger ledger;
  ledger.Subscribe("ab", Key(1));
  ledger.Subscribe("ab", Key(2));
  ledger.Subscribe("cd", Key(1));
  ledger.PruneHolders("ab", [](const ClientKey& key) { return key == Key(1); });
  EXPECT_EQ(ledger.Distinct(), 1u);
  EXPECT_EQ(ledger.Credit(Key(2)), 1u);
  EXPECT_EQ(ledger.Credit(Key(1)), 0u);
  ledger.PruneHolders("zz", [](const ClientKey&) { return true; });
  EXPECT_EQ(ledger.Distinct(), 1u);
}

namespace zmtp = ::tarsin::testing::zmtp;

// A raw subscriber of the data socket on `port`, greeted and ready.
class Peer {
 public:
  explicit Peer(uint16_t port) : fd_(zmtp::Connect("tcp://127.0.0.1:" + std::to_string(port), "SUB")) {
    EXPECT_GE(fd_, 0);
  }
  ~Peer() { Close(); }

  void Send(const std::string& bytes) { ::tarsin::testing::SendAll(fd_, bytes); }
  void Subscribe(const std::string& topic) { Send(zmtp::Subscription(topic)); }
  void Cancel(const std::string& topic) { Send(zmtp::Cancellation(topic)); }
  // Reads what the service sent, so that a close ends the connection in
  // order: closing with unread bytes resets it, and then the system may drop
  // what the service had not read yet.
  void Drain() {
    char buffer[256];
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Our address, which is the peer address of the service's end.
  sockaddr_in Address() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
  }
  bool ClosedWithin(std::chrono::milliseconds wait) { return ::tarsin::testing::ClosedByService(fd_, wait); }

 private:
  int fd_;
};

struct Report {
  std::string body;  // the 1 or 0, then the topic
  int fd;            // ZMQ_SRCFD: -1 when none
};

std::vector<Report> Reports(zmq::socket_t& xpub, std::chrono::milliseconds quiet = 200ms) {
  std::vector<Report> reports;
  zmq::message_t message;
  for (zmq_pollitem_t item{xpub.handle(), 0, ZMQ_POLLIN, 0}; zmq::poll(&item, 1, quiet) == 1;) {
    while (xpub.recv(message, zmq::recv_flags::dontwait)) {
      reports.push_back({message.to_string(), zmq_msg_get(message.handle(), ZMQ_SRCFD)});
    }
  }
  return reports;
}

// The peer address of the connection a report came over.
std::optional<uint16_t> PeerPortOf(const Report& report, uint16_t port) {
  const auto identity = IdentityOf(report.fd, port);
  if (!identity) {
    return std::nullopt;
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(identity->peer).sin_port);
}

// What the ledger rests on, as libzmq 4.3 does it: with every change
// reported, each subscribe and cancel carries the descriptor of the
// connection it came over, and the topics of a connection that left come
// with none. A plain socket reports only a topic's first subscribe and its
// end, but also any cancel of a topic the sender never held.
TEST(DataSocketReports, EveryChangeNamesItsConnectionAndALeaveNamesNone) {
  zmq::context_t context;
  ZmqDataPublisher publisher(context);
  zmq::socket_t& xpub = publisher.socket();
  const uint16_t port = publisher.port();
  Peer a(port);
  Peer b(port);
  const uint16_t portA = ntohs(a.Address().sin_port);
  const uint16_t portB = ntohs(b.Address().sin_port);
  Reports(xpub);

  // One change at a time: reports of two connections come in no set order.
  const struct Change {
    Peer* peer;
    bool subscribe;
    const char* topic;
  } changes[] = {
      {&a, true, "ab"},
      {&b, true, "ab"},
      {&a, false, "ab"},
      {&b, false, "zz"},  // never held
  };
  for (const auto& change : changes) {
    const uint16_t from = change.peer == &a ? portA : portB;
    SCOPED_TRACE(std::string(change.subscribe ? "subscribe " : "cancel ") + change.topic + " from " +
                 std::to_string(from));
    if (change.subscribe) {
      change.peer->Subscribe(change.topic);
    } else {
      change.peer->Cancel(change.topic);
    }
    const auto reports = Reports(xpub);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, std::string(1, change.subscribe ? '\1' : '\0') + change.topic);
    EXPECT_EQ(PeerPortOf(reports[0], port), from);
  }

  a.Subscribe("cd");
  Reports(xpub);
  b.Close();
  auto reports = Reports(xpub, 500ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, std::string(1, '\0') + "ab");
  EXPECT_EQ(reports[0].fd, -1);

  // Without every change reported, a cancel of a topic the sender never
  // held still reads as the topic's end.
  zmq::socket_t plain(context, zmq::socket_type::xpub);
  plain.set(zmq::sockopt::linger, 0);
  plain.bind("tcp://127.0.0.1:*");
  const uint16_t plainPort = EndpointPort(GetLastEndpoint(plain));
  Peer holder(plainPort);
  Peer other(plainPort);
  holder.Subscribe("ab");
  Reports(plain);
  other.Cancel("ab");
  reports = Reports(plain);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, std::string(1, '\0') + "ab");
}

// A data socket whose relay runs.
class DataPublisherRelay : public ::testing::Test {
 protected:
  DataPublisherRelay() { publisher_.StartRelay(); }

  // Whether the ledger comes to satisfy `holds` within a few seconds.
  template <typename Holds>
  bool Comes(Holds&& holds) {
    for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      if (publisher_.WithTopics([&](const TopicLedger& topics) { return holds(topics); })) {
        return true;
      }
    }
    return false;
  }

  zmq::context_t context_;
  ZmqDataPublisher publisher_{context_};
  const uint16_t port_ = publisher_.port();
};

// The relay keeps the ledger from the reports, and cuts off a client whose
// credits pass what its burst allows as soon as it hears them.
TEST_F(DataPublisherRelay, KeepsTheLedgerAndCutsOffAClientThatAddsTooMuchAtOnce) {
  const auto distinct = [](size_t count) {
    return [count](const TopicLedger& topics) { return topics.Distinct() == count; };
  };
  Peer wire(port_);
  Peer a(port_);
  Peer b(port_);
  wire.Subscribe("");
  wire.Subscribe(Code(proto::DataMessageType::Frame));
  a.Subscribe("ab");
  b.Cancel("ab");
  b.Subscribe("cd");
  b.Subscribe("ab");
  EXPECT_TRUE(Comes([](const TopicLedger& topics) { return topics.Distinct() == 2 && topics.Clients().size() == 2; }))
      << "the wire's topics are not counted, a cancel of a topic never held changes nothing";
  a.Close();
  // The credit of the one that left passes on; those that hold only the
  // wire's topics are not in the ledger.
  EXPECT_TRUE(Comes([](const TopicLedger& topics) {
    return topics.Distinct() == 2 && topics.Clients().size() == 1 && topics.Credit(topics.Clients()[0]) == 2;
  }));

  // Short topics, more of them than its burst buys.
  std::string burst;
  for (size_t i = 0; i < kSubscriberBurstBytes / 4; ++i) {
    burst += zmtp::Subscription("p" + std::to_string(i));
  }
  Peer piler(port_);
  piler.Send(burst);
  EXPECT_TRUE(piler.ClosedWithin(5s));
  EXPECT_TRUE(Comes(distinct(2))) << "its topics went with it";
  EXPECT_FALSE(wire.ClosedWithin(100ms));
  EXPECT_FALSE(b.ClosedWithin(100ms));
  publisher_.StopRelay();
}

// The service's end of the connection whose client end is at `client`.
std::optional<ClientKey> ServiceEnd(const sockaddr_in& client, uint16_t port) {
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      const auto identity = IdentityOf(fd, port);
      if (identity && reinterpret_cast<const sockaddr_in&>(identity->peer).sin_port == client.sin_port) {
        return ClientKey{static_cast<uint32_t>(fd), *identity};
      }
    }
  }
  return std::nullopt;
}

// A report names its connection by descriptor number only, and the relay
// reads who holds that number when it reads the report. What a connection
// sent just before it closed is reported after the close, so when a
// newcomer has taken the number meanwhile, the ledger credits the newcomer
// with a topic it never sent, and the leave of the one that sent it does not
// take the topic back.
TEST_F(DataPublisherRelay, ReportsReadAfterTheirConnectionClosedGoToTheNextHolderOfItsNumber) {
  Peer sender(port_);
  sender.Subscribe("ab");
  const auto gone = ServiceEnd(sender.Address(), port_);
  ASSERT_TRUE(gone);
  // Once this is read, the data socket has taken the connection on.
  ASSERT_TRUE(Comes([&](const TopicLedger& topics) { return topics.Credit(*gone) == 1; }));
  sender.Drain();
  std::optional<ClientKey> newcomer;
  std::unique_ptr<Peer> newcomerPeer;
  // The relay reads no report while the ledger's lock is held elsewhere, as
  // by the service's watch.
  publisher_.WithTopics([&](const TopicLedger&) {
    sender.Subscribe("cd");
    sender.Close();
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         IdentityOf(static_cast<int>(gone->fd), port_) == gone->identity && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
    }
    newcomerPeer = std::make_unique<Peer>(port_);
    newcomer = ServiceEnd(newcomerPeer->Address(), port_);
  });
  ASSERT_TRUE(newcomer);
  ASSERT_EQ(newcomer->fd, gone->fd) << "the test needs the number reused";
  EXPECT_TRUE(Comes([&](const TopicLedger& topics) {
    return topics.Distinct() == 1 && topics.Clients().size() == 1 && topics.Credit(*newcomer) == 1 &&
           topics.Credit(*gone) == 0;
  })) << "the sender's leave takes its first topic; the second, reported after the close, is the newcomer's";
  EXPECT_FALSE(newcomerPeer->ClosedWithin(100ms));
}

}  // namespace
}  // namespace tarsin::head::service::ipc
