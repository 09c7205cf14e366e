/*
 * Tests the socket monitor: its event-name table and 6-byte header decoding, reading hand-written
 * event messages over an inproc pair, the start and stop log lines of an idle monitor, and accept
 * and disconnect events for a subscriber and for a bare TCP connection. The last test checks that
 * tearing monitors down many times leaves the context's I/O thread answering. EventLog gathers
 * callback events under a mutex because the callback runs on the monitor's thread. Its WaitFor
 * blocks on a condition variable until enough events of one code have arrived. Codes keeps only
 * the codes a test asserts on, so other events cannot break the order checks.
 */
#include "headTracking/service/windows/ipc/zmqSocketMonitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"
#include "ipcTestUtil.h"
#include "support/logCapture.h"

namespace tarsin::head::service::ipc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kWait;

// One delivered event; the endpoint is copied into a string so it is still there after the
// callback returns.
struct Event {
  uint16_t event;
  uint32_t value;
  std::string endpoint;
};

// Collects events from the monitor's thread.
class EventLog {
 public:
  // The lambda captures this, so the log must outlive the monitor that calls it; the tests declare
  // the log before the monitor, so the monitor is destroyed first.
  ZmqSocketMonitor::Callback Callback() {
    return [this](const ZmqSocketMonitor::Header& header, const std::string_view& endpoint) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back({header.event, header.value, std::string(endpoint)});
      }
      // The notify comes after the lock is released, so a woken waiter does not block again on the
      // mutex.
      changed_.notify_all();
    };
  }
  // Events seen once `code` has arrived `count` times; empty on timeout.
  std::vector<Event> WaitFor(uint16_t code, int count = 1) {
    std::unique_lock lock(mutex_);
    // The predicate recounts the whole log on each wake-up; e.g. WaitFor(512) after an accept
    // returns the 32 event as well as the 512.
    const bool seen = changed_.wait_for(lock, kWait, [&] {
      int n = 0;
      for (const auto& e : events_) {
        n += e.event == code;
      }
      return n >= count;
    });
    // An empty result means a timeout, so callers check for success with ASSERT_FALSE(...empty()).
    return seen ? events_ : std::vector<Event>{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Order is kept: a log of codes 32, 8, 512 filtered by {32, 512} gives 32, 512.
std::vector<uint16_t> Codes(const std::vector<Event>& events, std::initializer_list<uint16_t> keep) {
  std::vector<uint16_t> out;
  for (const auto& e : events) {
    if (std::find(keep.begin(), keep.end(), e.event) != keep.end()) {
      out.push_back(e.event);
    }
  }
  return out;
}

TEST(ZmqSocketMonitorTest, EventNamesAndHeaders) {
  const struct {
    uint16_t code;
    const char* name;
  } names[] = {{1, "connected"},         {2, "connect delayed"},
               {4, "connect retried"},   {8, "listening"},
               {16, "bind failed"},      {32, "accepted"},
               {64, "accept failed"},    {128, "closed"},
               {256, "close failed"},    {512, "disconnected"},
               {1024, "monitor stopped"}, {2048, "handshake failed no detail"},
               {4096, "handshake succeeded"}, {8192, "handshake failed protocol"},
               {16384, "handshake failed auth"}, {32768, "unknown"},
               {0, "unknown"},           {3, "unknown"}};
  // Known codes are single bits; 0, 3 (two bits) and 32768 all fall back to "unknown".
  for (const auto& n : names) {
    EXPECT_EQ(MonitorEventName(n.code), n.name) << n.code;
  }

  // Both fields are little-endian: bytes 00 02 give event 0x0200 = 512, and the next four give 42.
  // Any length other than 6 is rejected.
  const uint8_t bytes[6] = {0x00, 0x02, 0x2a, 0x00, 0x00, 0x00};  // 512, value 42
  const auto header = DecodeMonitorHeader(bytes, 6);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->event, 512);
  EXPECT_EQ(header->value, 42u);
  EXPECT_FALSE(DecodeMonitorHeader(bytes, 5));
  EXPECT_FALSE(DecodeMonitorHeader(bytes, 0));
}

TEST(ZmqSocketMonitorTest, ReadsFabricatedEvents) {
  tarsin::testing::ScopedLogCapture capture;
  zmq::context_t context;
  zmq::socket_t writer, events;
  MakeInprocPair(context, "monitorTest", writer, events);
  std::vector<Event> seen;
  const ZmqSocketMonitor::Callback callback = [&](const ZmqSocketMonitor::Header& h, const std::string_view& e) {
    seen.push_back({h.event, h.value, std::string(e)});
  };

  // A 5-byte header: logged, drained, not delivered.
  testing::SendAll(writer, {"12345", "tcp://x"});
  ASSERT_TRUE(testing::WaitReadable(events));
  // Each call reads one event, so every send waits for readability and then reads exactly once.
  ReadMonitorEvent(events, callback);
  // An unknown code is still delivered.
  const uint8_t header[6] = {0x00, 0x80, 0x07, 0x00, 0x00, 0x00};
  testing::SendAll(writer, {std::string(reinterpret_cast<const char*>(header), 6), "tcp://127.0.0.1:1"});
  ASSERT_TRUE(testing::WaitReadable(events));
  ReadMonitorEvent(events, callback);

  // One entry shows that the short header produced no callback and did not spoil the following
  // read.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, 32768);
  EXPECT_EQ(seen[0].value, 7u);
  EXPECT_EQ(seen[0].endpoint, "tcp://127.0.0.1:1");
  // Compares the whole message, including the bracketed prefix and both sizes.
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err),
              ElementsAre("[ZmqSocketMonitor.background] unexpected header message size: got 5, expected 6"));
  EXPECT_THAT(capture.sink().Texts(spdlog::level::debug),
              ElementsAre("[ZmqSocketMonitor.background] Got unknown (32768) event with value 7 and payload "
                          "tcp://127.0.0.1:1"));
}

TEST(ZmqSocketMonitorTest, IdleMonitorStartsAndStopsOnce) {
  tarsin::testing::ScopedLogCapture capture;
  zmq::context_t context;
  zmq::socket_t pub = CreateBoundSocket(context, zmq::socket_type::pub);
  { ZmqSocketMonitor monitor(context, pub, nullptr); }
  std::vector<std::string> lifecycle;
  for (const auto& text : capture.sink().Texts(spdlog::level::debug)) {
    if (text.find("Starting") != std::string::npos || text.find("Shutting down") != std::string::npos) {
      lifecycle.push_back(text);
    }
  }
  EXPECT_THAT(lifecycle, ElementsAre("[ZmqSocketMonitor.background] Starting",
                                     "[ZmqSocketMonitor.background] Shutting down"));
}

TEST(ZmqSocketMonitorTest, SubscriberConnectAndLeave) {
  zmq::context_t context;
  zmq::socket_t pub = CreateBoundSocket(context, zmq::socket_type::pub);
  const std::string endpoint = GetLastEndpoint(pub);
  EventLog log;
  ZmqSocketMonitor monitor(context, pub, log.Callback());

  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.connect(endpoint);
  // Waits for the accept before closing, so the disconnect belongs to a connection the monitor
  // already saw.
  ASSERT_FALSE(log.WaitFor(32).empty());
  sub.close();
  const auto events = log.WaitFor(512);
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(Codes(events, {32, 512}), ElementsAre(32, 512));
  const auto accepted = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.event == 32; });
  const auto left = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.event == 512; });
  EXPECT_EQ(accepted->value, left->value);  // the connection's descriptor
  // The library reports the listening address, not the peer's.
  EXPECT_EQ(accepted->endpoint, endpoint);
}

TEST(ZmqSocketMonitorTest, RawTcpConnectionsCountToo) {
  zmq::context_t context;
  zmq::socket_t pub = CreateBoundSocket(context, zmq::socket_type::pub);
  const std::string endpoint = GetLastEndpoint(pub);
  EventLog log;
  ZmqSocketMonitor monitor(context, pub, log.Callback());

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_FALSE(log.WaitFor(32).empty());
  close(fd);
  // A bare TCP connect with no messaging handshake still yields both the accept and the
  // disconnect.
  EXPECT_THAT(Codes(log.WaitFor(512), {32, 512}), ElementsAre(32, 512));
}

TEST(ZmqSocketMonitorTest, TearingDownNeverStallsTheContext) {
  // Closing the event reader while monitoring is still on blocks the
  // library's I/O thread at the next event. After many monitors come and go
  // with connections still moving, a request on the same context must work.
  zmq::context_t context;
  zmq::socket_t rep = CreateBoundSocket(context, zmq::socket_type::rep);
  zmq::socket_t req(context, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  // With a receive timeout, a stalled context makes req.recv return false instead of hanging the
  // test.
  req.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::milliseconds(kWait).count()));
  req.connect(GetLastEndpoint(rep));

  for (int round = 0; round < 50; ++round) {
    zmq::socket_t pub = CreateBoundSocket(context, zmq::socket_type::pub);
    EventLog log;
    // An optional allows reset() mid-round, so the subscriber's disconnect happens after its
    // monitor is gone.
    std::optional<ZmqSocketMonitor> monitor(std::in_place, context, pub, log.Callback());
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.connect(GetLastEndpoint(pub));
    ASSERT_FALSE(log.WaitFor(32).empty()) << round;
    monitor.reset();
    sub.close();  // a disconnect event for a monitor that is gone
    pub.close();
  }
  // A full request and reply on the same context after 50 rounds.
  req.send(zmq::str_buffer("ping"));
  ASSERT_TRUE(testing::WaitReadable(rep));
  zmq::message_t message;
  ASSERT_TRUE(rep.recv(message));
  rep.send(zmq::str_buffer("pong"));
  ASSERT_TRUE(req.recv(message)) << "the context's I/O thread is stalled";
  EXPECT_EQ(message.to_string(), "pong");
}

}  // namespace
}  // namespace tarsin::head::service::ipc
