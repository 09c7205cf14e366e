#include "headTracking/service/windows/mdns/mdnsService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/platform.h"
#include "common/zmqUtils.h"
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"
#include "headTracking/service/windows/mdns/mdnsPacing.h"

namespace tarsin::head::mdns {

namespace {

constexpr uint16_t kAnnounceClass = kClassTopBit | kClassIn;
constexpr uint32_t kAnswerTtl = 60;
constexpr uint32_t kGoodbyeTtl = 0;
// Datagrams taken in per call, and calls per wake-up: a flood is read in
// bulk, yet a stop request waits for little. A wake-up so handles at most 384
// datagrams and, with the further questions it may walk (WakeBudget), 768
// questions, however many a flood packs into a datagram; the system drops
// the rest.
constexpr size_t kBatch = kMaxBatch;
constexpr size_t kDatagramBytes = 2048;
constexpr int kBatchesPerWake = 12;
// Waking up for every datagram of a flood would cost a core: after a wake-up
// that found a backlog the loop naps a millisecond (less only when a timer
// falls due), so that the queue fills. The larger receive queue holds what a
// flood sends meanwhile, so that a client's question among the flood's is
// not dropped.
constexpr int kReceiveBufferBytes = 1 << 20;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// A UDP socket that sees the mDNS group on the loopback interface only.
// A socket bound to 127.0.0.1 would never receive the group's datagrams on
// Linux, so it binds the group address and joins it on 127.0.0.1; every
// datagram it sends leaves through loopback, or the socket is not opened.
UniqueFd OpenMdnsSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (fd.get() < 0) {
    return {};
  }
  const int on = 1;
  const int off = 0;
  const uint8_t ttl = 1;
  const uint8_t loop = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // Otherwise the socket also gets the group from interfaces other processes joined.
  setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  // The system's limit may cap it; any size serves.
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);

  in_addr loopback{};
  in_addr group{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  inet_pton(AF_INET, kMdnsGroup, &group);
  ip_mreq membership{};
  membership.imr_multiaddr = group;
  membership.imr_interface = loopback;
  if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
      setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0) {
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMdnsPort);
  address.sin_addr = group;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  const int flags = fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return {};
  }
  return fd;
}

bool FromLoopback(const sockaddr* from, socklen_t length) {
  if (from->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(from);
  return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

class Service::Impl {
 public:
  Impl(zmq::context_t& context, std::string_view serviceType, std::string_view txtPayload);
  ~Impl();

 private:
  void AdvertiseLoop();
  void Advertise(uint16_t rclass, uint32_t ttl);
  bool ReadQueries();
  void AnswerMulticastNow();
  void SendHeldAnswers(PacingClock::time_point now);
  void OnTimers();
  void LogSummary(const QueryLogBudget::Summary& summary);
  void LogDeferred(const sockaddr_in& querier, UnicastPacer::Verdict verdict) const;
  std::chrono::milliseconds TimeToNextTimer() const;
  int OnQuery(const sockaddr* from, socklen_t fromLength, DnsEntryType entry, uint16_t queryId, uint16_t rtype,
              uint16_t rclass, const void* data, size_t size, size_t nameOffset, size_t nameLength);
  static int OnQueryThunk(int socket, const sockaddr* from, socklen_t fromLength, DnsEntryType entry,
                          uint16_t queryId, uint16_t rtype, uint16_t rclass, uint32_t ttl, const void* data,
                          size_t size, size_t nameOffset, size_t nameLength, size_t recordOffset,
                          size_t recordLength, void* user);

  const std::string hostName_ = "local";
  const std::string txtPayload_;
  const std::string serviceName_;
  std::string instanceName_;
  UniqueFd socket_;
  zmq::socket_t stopOwner_;
  zmq::socket_t stopThread_;
  std::array<uint8_t, kDatagramBytes> messageBuffer_{};
  // Queries are read a batch at a time, each datagram into its own slot.
  std::array<uint8_t, kBatch * kDatagramBytes> batchBuffer_{};
  std::array<uint8_t, 1024> answerBuffer_{};
  std::array<char, 256> nameBuffer_{};
  std::thread thread_;
  DnsRecord ptr_;
  DnsRecord txt_;
  MulticastPacer pacer_;
  UnicastPacer unicastPacer_;
  QueryLogBudget logBudget_;
  WakeBudget wake_;
  PacingClock::time_point now_;  // when the batch being handled arrived
};

Service::Impl::Impl(zmq::context_t& context, std::string_view serviceType, std::string_view txtPayload)
    : txtPayload_(txtPayload), serviceName_(GetValidServiceName(serviceType)) {
  MakeInprocPair(context, "mdns.watchdog", stopOwner_, stopThread_);
  socket_ = OpenMdnsSocket();
  if (socket_.get() < 0) {
    TARSIN_THROW(Exception, "failed to open mdns socket");
  }
  instanceName_ = fmt::format("{}.{}", hostName_, serviceName_);
  ptr_.name = serviceName_;
  ptr_.type = kTypePtr;
  ptr_.target = instanceName_;
  txt_.name = instanceName_;
  txt_.type = kTypeTxt;
  txt_.key = "payload";
  txt_.value = txtPayload_;
  thread_ = std::thread(&Impl::AdvertiseLoop, this);
}

Service::Impl::~Impl() {
  log::Trace("[mdns.service] shutdown");
  if (thread_.joinable()) {
    try {
      stopOwner_.send(zmq::message_t(), zmq::send_flags::dontwait);
    } catch (const zmq::error_t&) {
      // The context is going away; the thread has already left its loop.
    }
    thread_.join();
  }
}

void Service::Impl::Advertise(uint16_t rclass, uint32_t ttl) {
  if (AnswerMulticast(socket_.get(), messageBuffer_.data(), messageBuffer_.size(), ptr_, nullptr, 0, &txt_, 1, rclass,
                      ttl) != 0) {
    log::Warn("[mdns.service.background] failed to send the records (ttl {})", ttl);
  }
}

void Service::Impl::AnswerMulticastNow() {
  const bool sent = AnswerMulticast(socket_.get(), answerBuffer_.data(), answerBuffer_.size(), ptr_, nullptr, 0,
                                    &txt_, 1, kClassIn, kAnswerTtl) == 0;
  // Counted from the end of the send: loopback delivers within it.
  pacer_.Sent(PacingClock::now());
  if (!sent) {
    log::Warn("[mdns.service.background] failed to send the answer");
  }
}

void Service::Impl::OnTimers() {
  const auto now = PacingClock::now();
  if (pacer_.Due(now)) {
    AnswerMulticastNow();
  }
  SendHeldAnswers(now);
  if (const auto summary = logBudget_.Roll(now)) {
    LogSummary(*summary);
  }
}

void Service::Impl::SendHeldAnswers(PacingClock::time_point now) {
  // Only a question for the service type in full is answered, so the name
  // echoed is that type. Failures are not logged: these go out in bulk.
  unicastPacer_.SendDue(now, [this](uint32_t address, uint16_t port, const UnicastPacer::Question& question) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = port;
    AnswerUnicast(socket_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to, answerBuffer_.data(),
                  answerBuffer_.size(), question.id, question.type, serviceName_.data(), serviceName_.size(), ptr_,
                  nullptr, 0, &txt_, 1);
  });
}

void Service::Impl::LogSummary(const QueryLogBudget::Summary& summary) {
  log::Debug("[mdns.service.background] {} more queries not logged one by one, {} of them answered",
             summary.questions, summary.answered);
}

std::chrono::milliseconds Service::Impl::TimeToNextTimer() const {
  std::optional<PacingClock::time_point> next;
  for (const auto deadline : {pacer_.Deadline(), unicastPacer_.Deadline(), logBudget_.Deadline()}) {
    if (deadline && (!next || *deadline < *next)) {
      next = deadline;
    }
  }
  if (!next) {
    return std::chrono::milliseconds(-1);
  }
  // Rounded up: waking before the deadline would only poll again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - PacingClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// True when the wake-up found a backlog.
bool Service::Impl::ReadQueries() {
  wake_.Start();
  for (int i = 0; i < kBatchesPerWake; ++i) {
    now_ = PacingClock::now();
    const size_t batch = ListenBatch(socket_.get(), batchBuffer_.data(), kDatagramBytes, kBatch,
                                     &Impl::OnQueryThunk, this, wake_.FurtherQuestions());
    wake_.Read(batch);
    if (batch < kBatch) {
      break;
    }
  }
  return wake_.Backlog();
}

void Service::Impl::AdvertiseLoop() {
  SetCurrentThreadName("tht-mdns");
  log::Debug("[mdns.service.background] sending announce");
  Advertise(kAnnounceClass, kAnswerTtl);
  pacer_.Sent(PacingClock::now());
  try {
    zmq_pollitem_t items[] = {{stopThread_.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, socket_.get(), ZMQ_POLLIN, 0}};
    bool flooded = false;
    for (;;) {
      std::chrono::milliseconds timeout = TimeToNextTimer();
      if (flooded && (timeout < std::chrono::milliseconds(0) || timeout > WakeBudget::kNap)) {
        timeout = WakeBudget::kNap;
      }
      // While flooded, only the stop socket wakes the thread before the nap is over.
      PollRetry(items, flooded ? 1 : 2, timeout);
      if (items[0].revents & ZMQ_POLLIN) {
        zmq::message_t stop;
        detail::RecvRetry(stopThread_, stop, zmq::recv_flags::dontwait);
        break;
      }
      OnTimers();
      flooded = (flooded || (items[1].revents & ZMQ_POLLIN)) && ReadQueries();
    }
  } catch (const zmq::error_t& e) {
    log::Error("[mdns.service.background] network error: {} ({})", e.what(), e.num());
  } catch (const std::exception& e) {
    log::Error("[mdns.service.background] {} ({})", e.what(), detail::DemangledName(typeid(e)));
  }
  if (const auto summary = logBudget_.Take()) {
    LogSummary(*summary);
  }
  // Held unicast answers are dropped: they would announce records about to be withdrawn.
  log::Debug("[mdns.service.background] sending goodbye");
  Advertise(kClassIn, kGoodbyeTtl);
}

int Service::Impl::OnQueryThunk(int, const sockaddr* from, socklen_t fromLength, DnsEntryType entry,
                                uint16_t queryId, uint16_t rtype, uint16_t rclass, uint32_t, const void* data,
                                size_t size, size_t nameOffset, size_t nameLength, size_t, size_t, void* user) {
  return static_cast<Impl*>(user)->OnQuery(from, fromLength, entry, queryId, rtype, rclass, data, size, nameOffset,
                                           nameLength);
}

int Service::Impl::OnQuery(const sockaddr* from, socklen_t fromLength, DnsEntryType entry, uint16_t queryId,
                           uint16_t rtype, uint16_t rclass, const void* data, size_t size, size_t nameOffset,
                           size_t nameLength) {
  // Never answer (let alone unicast to) anything that is not on this machine.
  // The records after the questions (known answers) are of no use here, so
  // the walk of a datagram ends at the first.
  if (entry != DnsEntryType::Question || !FromLoopback(from, fromLength)) {
    return 1;
  }
  const size_t length = ExtractName(data, size, nameOffset, nameLength, nameBuffer_.data(), nameBuffer_.size());
  const std::string_view name(nameBuffer_.data(), length);
  // A flood of questions must not become a flood of log lines.
  const bool logged = logBudget_.Admit(now_);
  if (logged) {
    log::Debug("[mdns.service.background] query {} {}", RecordTypeToString(rtype), name);
  }
  if (name != serviceName_ || (rtype != kTypePtr && rtype != kTypeAny)) {
    return 0;
  }
  const bool unicast = (rclass & kClassTopBit) != 0;
  if (logged) {
    log::Debug("[mdns.service.background] answer {} ({})", instanceName_, unicast ? "unicast" : "multicast");
  } else {
    logBudget_.CountAnswer();
  }
  if (unicast) {
    const auto* querier = reinterpret_cast<const sockaddr_in*>(from);
    const auto verdict = unicastPacer_.Admit(querier->sin_addr.s_addr, querier->sin_port, {queryId, rtype}, now_);
    if (verdict == UnicastPacer::Verdict::Answer) {
      if (AnswerUnicast(socket_.get(), from, fromLength, answerBuffer_.data(), answerBuffer_.size(), queryId, rtype,
                        nameBuffer_.data(), length, ptr_, nullptr, 0, &txt_, 1) != 0 &&
          logged) {
        log::Warn("[mdns.service.background] failed to send the answer");
      }
      return 0;
    }
    if (logged) {
      LogDeferred(*querier, verdict);
    }
    // Answered within its second: the querier has the records already.
    if (verdict == UnicastPacer::Verdict::Held) {
      return 0;
    }
  }
  // Also for a unicast question left waiting: a querier on port 5353 hears
  // this before its turn comes (RFC 6762, section 5.4). Held multicast
  // answers go out from the loop once the record's second is up.
  if (pacer_.Request(now_)) {
    AnswerMulticastNow();
  }
  return 0;
}

void Service::Impl::LogDeferred(const sockaddr_in& querier, UnicastPacer::Verdict verdict) const {
  std::array<char, INET_ADDRSTRLEN> address{};
  inet_ntop(AF_INET, &querier.sin_addr, address.data(), address.size());
  const auto port = ntohs(querier.sin_port);
  switch (verdict) {
    case UnicastPacer::Verdict::Held:
      log::Debug("[mdns.service.background] unicast answer to {}:{} held: answered less than a second ago",
                 address.data(), port);
      break;
    case UnicastPacer::Verdict::Queued:
      log::Debug("[mdns.service.background] unicast answer to {}:{} queued: {} queriers waiting", address.data(),
                 port, unicastPacer_.Waiting());
      break;
    case UnicastPacer::Verdict::Multicast:
      log::Debug("[mdns.service.background] unicast answer to {}:{} not queued: all {} places held by queriers "
                 "answered before it",
                 address.data(), port, unicastPacer_.Waiting());
      break;
    case UnicastPacer::Verdict::Answer:
      break;
  }
}

Service::Service(zmq::context_t& context, std::string_view serviceType, std::string_view txtPayload)
    : impl_(std::make_unique<Impl>(context, serviceType, txtPayload)) {}

Service::~Service() = default;

std::string GetValidServiceName(std::string_view serviceType) {
  if (serviceType.empty()) {
    TARSIN_THROW(Exception, "invalid service name: empty");
  }
  std::string name(serviceType);
  if (name.back() != '.') {
    name += '.';
  }
  // Labels go on the wire as they are: each must be 1 to 63 bytes.
  size_t start = 0;
  while (start < name.size()) {
    const size_t dot = name.find('.', start);
    const size_t length = dot - start;
    if (length == 0 || length > kMaxLabelLength) {
      TARSIN_THROW(Exception, fmt::format("invalid service name: bad label in \"{}\"", serviceType));
    }
    start = dot + 1;
  }
  return name;
}

std::string_view RecordTypeToString(uint16_t type) noexcept {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypePtr:
      return "PTR";
    case kTypeTxt:
      return "TXT";
    case kTypeAaaa:
      return "AAAA";
    case kTypeSrv:
      return "SRV";
    case kTypeAny:
      return "ANY";
    default:
      return "UNKNOWN";
  }
}

}  // namespace tarsin::head::mdns
