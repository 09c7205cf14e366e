// Runs inside a private network namespace (scripts/netns-run.sh): the
// advertiser multicasts on 224.0.0.251:5353.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/exception.h"
#include "dnsTestUtil.h"
#include "mdnsLoopback.h"
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"
#include "headTracking/service/windows/mdns/mdnsService.h"
#include "support/netns.h"

namespace tarsin::head::mdns {
namespace {

using namespace testing;

constexpr std::string_view kServiceType = "tarsinHeadTracking._tcp.local.";
constexpr std::string_view kInstance = "local.tarsinHeadTracking._tcp.local.";
// The explicit length of 10 keeps the embedded NUL and the bytes after it, which constructing from
// the literal alone would cut off at the NUL.
const std::string kPayload("\x0a\x05" "data\0" "\x12\x01" "c", 10);
constexpr int kWaitMs = 5000;  // only bounds a failing test

// A UDP socket on loopback that can take part in the mDNS group.
class Udp {
 public:
  // port 5353: hears the group, as another responder or querier would.
  explicit Udp(uint16_t port, bool reuse = true) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    if (reuse) {
      // SO_REUSEADDR lets this socket share port 5353 with the advertiser;
      // BusyPortFailsConstruction turns it off so that the port stays taken.
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    const sockaddr_in local = Address(port == kMdnsPort ? "0.0.0.0" : "127.0.0.1", port);
    // A failed bind is recorded rather than thrown; SetUp and the busy-port test assert on it.
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    JoinGroupOnLoopback(fd_);
  }
  ~Udp() { close(fd_); }
  bool bound() const { return bound_; }

  void SendToGroup(const Bytes& message) {
    const sockaddr_in group = Address(kMdnsGroup, kMdnsPort);
    // The ASSERT returns only from this helper, and a short send fails the test.
    ASSERT_EQ(sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(message.size()));
  }

  // Next datagram, waiting at most `ms`.
  std::optional<Bytes> Receive(int ms = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout, a poll error, or a zero wait with nothing queued all give no datagram.
    if (poll(&p, 1, ms) != 1) {
      return std::nullopt;
    }
    // recv truncates a datagram longer than 4096 bytes to the buffer size.
    Bytes buffer(4096);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // Next DNS response (the group also carries the queries themselves).
  std::optional<Bytes> ReceiveResponse(int ms = kWaitMs) {
    while (auto datagram = Receive(ms)) {
      // Byte 2 holds the DNS QR flag in its high bit: it is set in responses and clear in queries.
      // Queries are skipped, as are datagrams shorter than 4 bytes; the loop ends at the first
      // timeout.
      if (datagram->size() >= 4 && ((*datagram)[2] & 0x80)) {
        return datagram;
      }
    }
    return std::nullopt;
  }

  // Responses already queued, without waiting.
  std::vector<Bytes> QueuedResponses() {
    std::vector<Bytes> out;
    // With a zero wait, this drains everything queued, discards queries along the way, and stops
    // at the first empty poll.
    while (auto response = ReceiveResponse(0)) {
      out.push_back(*response);
    }
    return out;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Both helpers read big-endian 16-bit fields of the DNS header. Count index 0 is the question
// count at bytes 4-5, and index 1 reads bytes 6-7. Callers pass at least a full header.
uint16_t Id(const Bytes& m) { return static_cast<uint16_t>(m[0] << 8 | m[1]); }
uint16_t Count(const Bytes& m, int index) { return static_cast<uint16_t>(m[4 + 2 * index] << 8 | m[5 + 2 * index]); }

// The PTR and TXT records of a response, checked for class and TTL.
void ExpectRecords(const Bytes& response, uint16_t ptrClass, uint16_t txtClass, uint32_t ttl) {
  // Questions are dropped so that the answer and the additional record sit at indices 0 and 1.
  std::vector<Entry> records;
  for (const auto& e : Parse(response)) {
    if (e.entry != DnsEntryType::Question) {
      records.push_back(e);
    }
  }
  // ASSERT stops the helper before records[1] is indexed when the count is wrong.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].entry, DnsEntryType::Answer);
  EXPECT_EQ(records[0].type, kTypePtr);
  EXPECT_EQ(records[0].name, kServiceType);
  // 0x8001 is class 1 with the top bit set, which mDNS uses as the cache-flush flag; 1 is the
  // plain class.
  EXPECT_EQ(records[0].rclass, ptrClass);
  EXPECT_EQ(records[0].ttl, ttl);
  // The PTR rdata is a name, read at the record's offset so that compression pointers resolve
  // against the whole message.
  EXPECT_EQ(NameAt(response, records[0].recordOffset), kInstance);
  EXPECT_EQ(records[1].entry, DnsEntryType::Additional);
  EXPECT_EQ(records[1].type, kTypeTxt);
  EXPECT_EQ(records[1].name, kInstance);
  EXPECT_EQ(records[1].rclass, txtClass);
  EXPECT_EQ(records[1].ttl, ttl);
  // TXT rdata is one length-prefixed string. Its length byte is 8 for "payload=" plus 10 for
  // kPayload, giving 18.
  EXPECT_EQ(records[1].rdata, std::string(1, static_cast<char>(8 + kPayload.size())) + "payload=" + kPayload);
}

class MdnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARSIN_REQUIRE_NETNS();
    // Without the shared port the listener hears nothing, and every test would only time out.
    ASSERT_TRUE(listener_.bound());
  }

  // Starts the advertiser and consumes its announcement.
  void Start(std::string_view type = kServiceType) {
    // Constructing the Service starts the advertiser, which multicasts one announcement. Consuming
    // it here keeps it out of the later receives.
    service_.emplace(context_, type, kPayload);
    const auto announcement = listener_.ReceiveResponse();
    ASSERT_TRUE(announcement) << "no announcement";
    announcement_ = *announcement;
  }

  // A unicast question from an ephemeral port; returns the answer, if any.
  std::optional<Bytes> AskUnicast(uint16_t id, uint16_t type = kTypePtr) {
    // Class 0x8001 in a question sets the mDNS unicast-response bit. Only replies reach the
    // querier, so plain Receive suffices.
    querier_.SendToGroup(Query(id, {{std::string(kServiceType), type, 0x8001}}));
    return querier_.Receive();
  }

  // Members are destroyed in reverse order, so service_ goes before both sockets and the context,
  // and its goodbye reaches a listener that still exists.
  zmq::context_t context_;
  Udp listener_{kMdnsPort};
  Udp querier_{0};
  std::optional<Service> service_;
  Bytes announcement_;
};

TEST_F(MdnsServiceTest, AnnouncesOnceAndSaysGoodbyeOnce) {
  Start("tarsinHeadTracking._tcp.local");  // the final dot is added
  // The announcement has id 0 and no questions. Only the TXT record carries the cache-flush bit,
  // and the TTL is 60.
  EXPECT_EQ(Id(announcement_), 0);
  EXPECT_EQ(Count(announcement_, 0), 0);
  ExpectRecords(announcement_, 1, 0x8001, 60);

  // Destroying the Service sends the goodbye: the same records with TTL 0 and plain classes.
  service_.reset();
  // Loopback delivery is synchronous: the goodbye is queued by now.
  const auto after = listener_.QueuedResponses();
  ASSERT_EQ(after.size(), 1u);
  ExpectRecords(after[0], 1, 1, 0);
}

TEST_F(MdnsServiceTest, UnicastQuestionGetsUnicastAnswer) {
  Start();
  const auto answer = AskUnicast(0xBEEF);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Id(*answer), 0xBEEF);
  EXPECT_EQ(Count(*answer, 0), 1);
  const auto entries = Parse(*answer);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].entry, DnsEntryType::Question);
  EXPECT_EQ(entries[0].name, kServiceType);
  EXPECT_EQ(entries[0].type, kTypePtr);
  // A unicast answer echoes the id and the question, and carries TTL 10.
  ExpectRecords(*answer, 1, 1, 10);
  EXPECT_THAT(listener_.QueuedResponses(), ::testing::IsEmpty()) << "a unicast question was answered to the group";
}

TEST_F(MdnsServiceTest, RepeatsWithinTheSecondGetOneAnswerEchoingTheLatestWhenTheSecondIsUp) {
  Start();
  const auto asked = std::chrono::steady_clock::now();
  const auto first = AskUnicast(0x1001);
  ASSERT_TRUE(first);
  EXPECT_EQ(Id(*first), 0x1001);
  // The sleeps put both repeats 300 ms and 500 ms after the first answer, well inside one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  querier_.SendToGroup(Query(0x1002, {{std::string(kServiceType), kTypePtr, 0x8001}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  querier_.SendToGroup(Query(0x1003, {{std::string(kServiceType), kTypeAny, 0x8001}}));

  const auto held = querier_.Receive();
  ASSERT_TRUE(held) << "the repeats were dropped";
  // The held answer leaves no earlier than one second after the first question.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "within the querier's second";
  // The answer echoes the latest repeat's id and its ANY question, not 0x1002.
  EXPECT_EQ(Id(*held), 0x1003);
  const auto entries = Parse(*held);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].entry, DnsEntryType::Question);
  EXPECT_EQ(entries[0].name, kServiceType);
  EXPECT_EQ(entries[0].type, kTypeAny);
  EXPECT_EQ(entries[0].rclass, 0x8001);
  ExpectRecords(*held, 1, 1, 10);
  // Held answers go out together: a second one would be queued by now.
  EXPECT_FALSE(querier_.Receive(100)) << "one answer for both repeats";
  EXPECT_THAT(listener_.QueuedResponses(), ::testing::IsEmpty()) << "a unicast question was answered to the group";
}

TEST_F(MdnsServiceTest, MulticastQuestionsGetMulticastAnswers) {
  Start();
  // Questions without the unicast bit get a multicast answer with id 0, no questions, and TTL 60.
  // Unlike the announcement, the TXT class here is plain.
  for (const uint16_t type : {kTypePtr, kTypeAny}) {
    listener_.SendToGroup(Query(0x0101, {{std::string(kServiceType), type, 1}}));
    const auto answer = listener_.ReceiveResponse();
    ASSERT_TRUE(answer) << type;
    EXPECT_EQ(Id(*answer), 0);
    EXPECT_EQ(Count(*answer, 0), 0);
    ExpectRecords(*answer, 1, 1, 60);
  }
}

TEST_F(MdnsServiceTest, OtherQuestionsAreNotAnswered) {
  Start();
  // The list covers the instance's SRV and TXT records, a name differing only in letter case,
  // class 3, type A, and another service even with the unicast bit set.
  const std::vector<Question> ignored = {
      {std::string(kInstance), kTypeSrv, 1},
      {std::string(kInstance), kTypeTxt, 1},
      {"TarsinHeadTracking._tcp.local.", kTypePtr, 1},
      {std::string(kServiceType), kTypePtr, 3},
      {std::string(kServiceType), kTypeA, 1},
      {"other._tcp.local.", kTypePtr, 0x8001},
  };
  for (const auto& q : ignored) {
    listener_.SendToGroup(Query(0x0202, {q}));
  }
  // The advertiser handles datagrams in order: once the probe is answered,
  // an answer to any of the questions above would have arrived already.
  const auto probe = AskUnicast(0x0303);
  ASSERT_TRUE(probe);
  EXPECT_EQ(Id(*probe), 0x0303);
  EXPECT_THAT(listener_.QueuedResponses(), ::testing::IsEmpty());
}

TEST_F(MdnsServiceTest, MalformedDatagramsDoNotStopTheAdvertiser) {
  Start();
  // The name starts at offset 12, right after the 12-byte header, so a compression pointer to 12
  // points at itself.
  Bytes loop = Header(1, 0, 1);
  AppendPointer(loop, 12);
  Append16(loop, kTypePtr);
  Append16(loop, 1);
  listener_.SendToGroup(loop);
  // Three bytes are shorter than a DNS header.
  listener_.SendToGroup(Bytes{1, 2, 3});
  listener_.SendToGroup(Bytes(3000, 0xC0));  // larger than the receive buffer
  // An answered probe shows the advertiser still runs after all three datagrams.
  const auto probe = AskUnicast(0x0404);
  ASSERT_TRUE(probe);
  EXPECT_EQ(Id(*probe), 0x0404);
}

TEST_F(MdnsServiceTest, GoodbyeIsSentOnceAfterTheLoopFailed) {
  Start();
  // Shutting the context down makes the advertiser's poll fail.
  zmq_ctx_shutdown(context_.handle());
  // The goodbye arrives while service_ still exists, sent when the loop ends.
  const auto goodbye = listener_.ReceiveResponse();
  ASSERT_TRUE(goodbye);
  ExpectRecords(*goodbye, 1, 1, 0);
  // Destroying the Service after the failed loop must not send a second goodbye.
  service_.reset();
  EXPECT_THAT(listener_.QueuedResponses(), ::testing::IsEmpty());
}

TEST(MdnsServiceOpenTest, BusyPortFailsConstruction) {
  TARSIN_REQUIRE_NETNS();
  // Without SO_REUSEADDR this socket holds 5353 alone, so the Service's bind fails.
  Udp exclusive(kMdnsPort, /*reuse=*/false);
  ASSERT_TRUE(exclusive.bound());
  zmq::context_t context;
  try {
    Service service(context, kServiceType, kPayload);
    // This is reached only when construction does not throw.
    ADD_FAILURE() << "no exception";
  } catch (const tarsin::Exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to open mdns socket"));
    // The message names the qualified constructor that failed.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("tarsin::head::mdns::Service::Impl::Impl"));
  }
}

}  // namespace
}  // namespace tarsin::head::mdns
