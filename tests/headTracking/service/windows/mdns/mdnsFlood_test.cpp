// Floods the advertiser with questions, as a hostile local process would, and
// checks what the flood may cost: multicast answers at most once a second,
// one-shot queriers still answered, a handful of log lines, questions packed
// into a datagram handled only as the budget of a wake-up allows; and that many
// queriers asking at a modest rate share the unicast answers. Runs inside a
// private network namespace (scripts/netns-run.sh).

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnsTestUtil.h"
#include "mdnsLoopback.h"
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"
#include "headTracking/service/windows/mdns/mdnsPacing.h"
#include "headTracking/service/windows/mdns/mdnsService.h"
#include "support/logCapture.h"
#include "support/netns.h"

namespace tarsin::head::mdns {
namespace {

using namespace testing;  // the DNS message builders
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServiceType = "tarsinHeadTracking._tcp.local.";
constexpr auto kFlood = 3s;
// The answer to a one-shot question is due within a second; sanitizer
// builds get more room for their own slowness.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOneShotMs = 3000;
#else
constexpr int kOneShotMs = 1500;
#endif

struct Datagram {
  Bytes bytes;
  std::chrono::nanoseconds arrived{};  // kernel time stamp
};

// A socket on loopback that queues DNS responses only (a filter drops the
// flood's questions in the kernel) and stamps each with its arrival time.
class ResponseSocket {
 public:
  // port 5353: hears the group; 0: an ephemeral port, for unicast answers.
  explicit ResponseSocket(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 8 + 2),  // DNS flags, after the UDP header
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    filtered_ = setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
    const sockaddr_in local = Address(port == kMdnsPort ? "0.0.0.0" : "127.0.0.1", port);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    JoinGroupOnLoopback(fd_);
  }
  ~ResponseSocket() { close(fd_); }
  bool ready() const { return filtered_ && bound_; }

  void SendToGroup(const Bytes& message) {
    const sockaddr_in group = Address(kMdnsGroup, kMdnsPort);
    ASSERT_EQ(sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(message.size()));
  }

  std::optional<Datagram> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
      return std::nullopt;
    }
    Datagram datagram;
    datagram.bytes.resize(4096);
    iovec vector{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &header, 0);
    if (n < 0) {
      return std::nullopt;
    }
    datagram.bytes.resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        datagram.arrived = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
      }
    }
    return datagram;
  }

 private:
  int fd_;
  bool filtered_ = false;
  bool bound_ = false;
};

// Sends one query to the group over and over until destroyed, from its own
// sockets (which never join the group), a batch from each in turn, so that
// with many of them every batch comes from another source port: some ten
// thousand datagrams a second, enough to show the bounds while a slow
// (sanitizer) build can still keep up.
class Flooder {
 public:
  Flooder(Bytes question, size_t ports) : question_(std::move(question)) {
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    const sockaddr_in local = Address("127.0.0.1", 0);
    for (size_t i = 0; i < ports; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Flooder() {
    Stop();
    for (const int fd : fds_) {
      close(fd);
    }
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Exact once stopped; while flooding a batch may be on its way.
  size_t sent() const { return sent_; }

  // Unicast answers that reached the flooding sockets (each queue holds a few
  // hundred; they are never read during the flood).
  size_t AnswersReceived() {
    size_t count = 0;
    char buffer[1500];
    for (const int fd : fds_) {
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        ++count;
      }
    }
    return count;
  }

 private:
  void Run() {
    constexpr size_t kBatch = 32;
    sockaddr_in group = Address(kMdnsGroup, kMdnsPort);
    iovec vector{question_.data(), question_.size()};
    mmsghdr messages[kBatch] = {};
    for (auto& m : messages) {
      m.msg_hdr.msg_name = &group;
      m.msg_hdr.msg_namelen = sizeof group;
      m.msg_hdr.msg_iov = &vector;
      m.msg_hdr.msg_iovlen = 1;
    }
    for (size_t next = 0; !stop_; next = (next + 1) % fds_.size()) {
      const int n = sendmmsg(fds_[next], messages, kBatch, 0);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(3ms);
    }
  }

  std::vector<int> fds_;
  Bytes question_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

uint32_t FirstTtl(const Bytes& response) {
  for (const auto& e : Parse(response)) {
    if (e.entry == DnsEntryType::Answer) {
      return e.ttl;
    }
  }
  return UINT32_MAX;
}

bool IsAdvertiserLine(const std::string& text, std::string_view what) {
  return text.rfind(std::string("[mdns.service.background] ") + std::string(what), 0) == 0;
}

struct FloodCase {
  const char* name;
  uint16_t questionClass;
  size_t ports;          // source ports the flood cycles
  size_t questions = 1;  // in each datagram
};

void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.name; }

class MdnsFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(MdnsFloodTest, AnswersStayPacedOneShotQueriersAreAnsweredAndLogLinesBounded) {
  TARSIN_REQUIRE_NETNS();
  ResponseSocket listener(kMdnsPort);
  ASSERT_TRUE(listener.ready());
  tarsin::testing::ScopedLogCapture logs;
  zmq::context_t context;
  const auto serviceStart = Clock::now();
  std::optional<Service> service(std::in_place, context, kServiceType, "payload");
  const auto announcement = listener.Receive(5000);
  ASSERT_TRUE(announcement) << "no announcement";
  std::vector<Datagram> multicasts{*announcement};

  const auto floodStart = Clock::now();
  size_t flooded = 0;
  size_t answersToFlooder = 0;
  {
    Flooder flooder(
        PackedQuery(0, {std::string(kServiceType), kTypePtr, GetParam().questionClass}, GetParam().questions),
        GetParam().ports);
    std::this_thread::sleep_for(1s);

    // One-shot queriers, as a client that asks once: a multicast question
    // from the group's port, a unicast one from an ephemeral port. Against a
    // flood from many ports the unicast budget is spent and the querier's
    // turn comes after theirs, so it listens on the group's port, where the
    // multicast answer that serves it meanwhile arrives.
    ResponseSocket oneShot(kMdnsPort);
    ASSERT_TRUE(oneShot.ready());
    auto asked = Clock::now();
    oneShot.SendToGroup(Query(0, {{std::string(kServiceType), kTypePtr, kClassIn}}));
    const auto multicastAnswer = oneShot.Receive(kOneShotMs);
    EXPECT_TRUE(multicastAnswer) << "no multicast answer within " << kOneShotMs << " ms";
    const auto multicastWait = Clock::now() - asked;

    const bool manyPorts = GetParam().ports > 1;
    ResponseSocket unicastQuerier(manyPorts ? kMdnsPort : 0);
    ASSERT_TRUE(unicastQuerier.ready());
    asked = Clock::now();
    unicastQuerier.SendToGroup(Query(0x4242, {{std::string(kServiceType), kTypePtr, kClassTopBit | kClassIn}}));
    std::optional<Datagram> unicastAnswer;
    while ((unicastAnswer = unicastQuerier.Receive(kOneShotMs)) && !manyPorts && unicastAnswer->bytes[0] != 0x42) {
    }
    EXPECT_TRUE(unicastAnswer) << "no unicast answer within " << kOneShotMs << " ms";
    RecordProperty("one_shot_multicast_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(multicastWait).count()));

    std::this_thread::sleep_until(floodStart + kFlood);
    flooder.Stop();
    flooded = flooder.sent();
    answersToFlooder = flooder.AnswersReceived();
  }
  service.reset();  // the goodbye, and the summary of what was left unlogged
  const auto serviceMs = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - serviceStart).count();

  while (auto datagram = listener.Receive(0)) {
    if (FirstTtl(datagram->bytes) != 0) {
      multicasts.push_back(*datagram);
    }
  }
  // Announcement and answers: at least a second apart on the wire (kernel
  // time stamps; a little room for the wall clock being slewed).
  std::chrono::nanoseconds closest = std::chrono::hours(1);
  for (size_t i = 1; i < multicasts.size(); ++i) {
    closest = std::min(closest, multicasts[i].arrived - multicasts[i - 1].arrived);
  }
  EXPECT_GE(closest, 990ms) << "closest multicasts of the records, of " << multicasts.size();
  const size_t answers = multicasts.size() - 1;
  EXPECT_GE(answers, 1u) << "the one-shot multicast question";
  EXPECT_LE(answers, 4u) << "more than one multicast a second in a " << kFlood.count() << " s flood";
  if (GetParam().questionClass == kClassIn || GetParam().ports > UnicastPacer::kAnswersPerInterval) {
    EXPECT_GE(answers, 2u) << "held answers never went out";
  }
  // The flooding sockets ask thousands of times. One hears once a second;
  // many share the budget of unicast answers, each place at most once a second.
  if (GetParam().questionClass != kClassIn) {
    const size_t places = std::min(GetParam().ports, UnicastPacer::kAnswersPerInterval);
    EXPECT_GE(answersToFlooder, places) << "the first question from each port";
    EXPECT_LE(answersToFlooder, places * (kFlood / 1s + 1));
  } else {
    EXPECT_EQ(answersToFlooder, 0u);
  }

  // Per-query lines: four questions (a query and an answer line each, and
  // one more for a unicast answer that waits) per 5 s window; everything
  // else is counted in summaries.
  size_t perQuery = 0;
  size_t summarised = 0;
  for (const auto& line : logs.sink().Lines()) {
    if (IsAdvertiserLine(line.text, "answer ")) {
      // Says what the question asked for, whatever became of the answer.
      const bool unicast = (GetParam().questionClass & kClassTopBit) != 0;
      EXPECT_THAT(line.text, ::testing::EndsWith(unicast ? "(unicast)" : "(multicast)"));
    }
    if (IsAdvertiserLine(line.text, "query ") || IsAdvertiserLine(line.text, "answer ") ||
        IsAdvertiserLine(line.text, "unicast answer to ") || IsAdvertiserLine(line.text, "failed")) {
      ++perQuery;
    } else if (line.text.find("not logged one by one") != std::string::npos) {
      summarised += std::stoul(line.text.substr(line.text.find("] ") + 2));
    }
  }
  EXPECT_LE(perQuery, 2u * 3u * 4u);
  EXPECT_GT(summarised, flooded / 2) << "the flood's questions are counted (" << flooded << " datagrams sent)";
  // Questions handled: the first of every datagram, and further ones only
  // from the allowance of a wake-up, which is followed by a nap (cut short
  // at times by a timer) once it has walked kBacklog of them.
  size_t further = 0;
  if (GetParam().questions > 1) {
    further = (WakeBudget::kBacklog - 1) * flooded +
              2 * WakeBudget::kFurtherQuestions * static_cast<size_t>(serviceMs / WakeBudget::kNap.count());
  }
  EXPECT_LE(summarised, flooded + further + 2)
      << "of " << flooded * GetParam().questions << " questions sent in " << serviceMs << " ms";
  RecordProperty("questions_handled", static_cast<int>(summarised));
  EXPECT_LE(logs.sink().Lines().size(), perQuery + 10u);
}

INSTANTIATE_TEST_SUITE_P(Floods, MdnsFloodTest,
                         ::testing::Values(FloodCase{"MulticastAnswers", kClassIn, 1},
                                           FloodCase{"UnicastAnswers", static_cast<uint16_t>(kClassTopBit | kClassIn), 1},
                                           FloodCase{"UnicastAnswersFromManyPorts",
                                                     static_cast<uint16_t>(kClassTopBit | kClassIn), 256},
                                           FloodCase{"UnicastAnswersToPackedDatagrams",
                                                     static_cast<uint16_t>(kClassTopBit | kClassIn), 1, 300}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Queriers that ask with the unicast-response bit, each from a port of its
// own, every `period`, spread over it; they note when answers reach them.
class PacedQueriers {
 public:
  PacedQueriers(size_t count, std::chrono::milliseconds period) : period_(period) {
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    const sockaddr_in local = Address("127.0.0.1", 0);
    for (size_t i = 0; i < count; ++i) {
      Querier querier;
      querier.fd = socket(AF_INET, SOCK_DGRAM, 0);
      bind(querier.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
      setsockopt(querier.fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
      queriers_.push_back(querier);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~PacedQueriers() {
    Stop();
    for (const auto& querier : queriers_) {
      close(querier.fd);
    }
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Once stopped: answers each querier heard, and the longest it went
  // without one (from its first question, between answers, from its last
  // answer to the stop).
  size_t Answers(size_t i) const { return queriers_[i].answers; }
  Clock::duration LongestSilence(size_t i) const { return queriers_[i].longestSilence; }

 private:
  struct Querier {
    int fd = -1;
    size_t answers = 0;
    Clock::time_point lastHeard;
    Clock::duration longestSilence{};
  };

  void Run() {
    const auto start = Clock::now();
    const Bytes question = Query(0x5151, {{std::string(kServiceType), kTypePtr, kClassTopBit | kClassIn}});
    const sockaddr_in group = Address(kMdnsGroup, kMdnsPort);
    std::vector<Clock::time_point> next;
    for (size_t i = 0; i < queriers_.size(); ++i) {
      next.push_back(start + period_ * i / queriers_.size());
      queriers_[i].lastHeard = next.back();
    }
    std::vector<pollfd> fds;
    for (const auto& querier : queriers_) {
      fds.push_back({querier.fd, POLLIN, 0});
    }
    while (!stop_) {
      auto now = Clock::now();
      for (size_t i = 0; i < queriers_.size(); ++i) {
        if (next[i] <= now) {
          sendto(queriers_[i].fd, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group);
          next[i] += period_;
        }
      }
      const auto wake = std::min(*std::min_element(next.begin(), next.end()), Clock::now() + 50ms);
      poll(fds.data(), fds.size(),
           static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
      now = Clock::now();
      char buffer[1500];
      for (size_t i = 0; i < queriers_.size(); ++i) {
        Querier& querier = queriers_[i];
        while (recv(querier.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
          querier.longestSilence = std::max(querier.longestSilence, now - querier.lastHeard);
          querier.lastHeard = now;
          ++querier.answers;
        }
      }
    }
    const auto end = Clock::now();
    for (auto& querier : queriers_) {
      querier.longestSilence = std::max(querier.longestSilence, end - querier.lastHeard);
    }
  }

  std::chrono::milliseconds period_;
  std::vector<Querier> queriers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client as docs/wire.md shows it: a socket on a fresh port, a question with
// the unicast-response bit, asked again every second until the records come.
// Returns how long that took, or nothing within `limit`.
std::optional<Clock::duration> FindFromAFreshPort(Clock::duration limit) {
  ResponseSocket client(0);
  if (!client.ready()) {
    ADD_FAILURE() << "no client socket";
    return std::nullopt;
  }
  const Bytes question = Query(0x1234, {{std::string(kServiceType), kTypePtr, kClassTopBit | kClassIn}});
  const auto asked = Clock::now();
  while (Clock::now() - asked < limit) {
    client.SendToGroup(question);
    const auto again = Clock::now() + 1s;
    while (const auto answer = client.Receive(static_cast<int>(
               std::chrono::ceil<std::chrono::milliseconds>(again - Clock::now()).count()))) {
      if (answer->bytes.size() >= 2 && answer->bytes[0] == 0x12 && answer->bytes[1] == 0x34) {
        return Clock::now() - asked;
      }
    }
  }
  return std::nullopt;
}

// 40 ports ask every 0.9 s: 44 questions a second for a budget of 32 unicast
// answers. A new client still has its turn within seconds, and each of the 40
// is answered in its turn, though no port gets an answer every time it asks.
TEST(MdnsFairShareTest, AClientFromAFreshPortFindsTheServiceWhileFortyPortsKeepAsking) {
  TARSIN_REQUIRE_NETNS();
  ResponseSocket listener(kMdnsPort);
  ASSERT_TRUE(listener.ready());
  zmq::context_t context;
  std::optional<Service> service(std::in_place, context, kServiceType, "payload");
  ASSERT_TRUE(listener.Receive(5000)) << "no announcement";

  constexpr size_t kPorts = 40;
  constexpr int kTries = 10;
  PacedQueriers queriers(kPorts, 900ms);
  std::this_thread::sleep_for(2s);  // past their first round, the budget spent
  std::vector<double> found;
  // A try a second, so that they meet the budget at different points.
  for (int i = 0; i < kTries; ++i) {
    std::this_thread::sleep_until(Clock::now() + 1s);
    const auto took = FindFromAFreshPort(3s);
    EXPECT_TRUE(took) << "try " << i << ": not found within 3 s";
    if (took) {
      found.push_back(std::chrono::duration<double>(*took).count());
    }
  }
  queriers.Stop();
  RecordProperty("found", static_cast<int>(found.size()));
  if (!found.empty()) {
    RecordProperty("slowest_ms", static_cast<int>(1000 * *std::max_element(found.begin(), found.end())));
  }
  // Each is answered at least every ceil(41 / 32) + 1 = 3 s; a second more
  // for a loaded machine.
  for (size_t i = 0; i < kPorts; ++i) {
    EXPECT_GE(queriers.Answers(i), 1u) << "port " << i;
    EXPECT_LE(queriers.LongestSilence(i), 4s) << "port " << i << ", " << queriers.Answers(i) << " answers";
  }
}

}  // namespace
}  // namespace tarsin::head::mdns
