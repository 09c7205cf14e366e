// How long the publishing thread stalls when 32 data clients holding the
// subscriptions the service lets them hold leave at once: the data socket
// drops a leaving client's subscriptions while it sends, walking every
// client's. Clients are raw peers (greeting, READY, then `shared` topics of
// the longest size, the same for all, and `own` 22-byte topics of their own),
// and the relay does not run: nobody cuts them off.
// Each iteration times the sends that follow the leave, one every
// millisecond for 300 ms; "longest_ms" is the longest single send, the
// stall a frame would see.
//
// Run: build/bench/service_subscriber_leave_bench

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zmq.hpp>

#include "bench/support/rawPeer.h"
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"

namespace {

using namespace tarsin::head::service::ipc;
using Clock = std::chrono::steady_clock;
using ::tarsin::testing::SendAll;
namespace zmtp = ::tarsin::testing::zmtp;

constexpr int kClients = 32;

// A SUB peer that greeted and subscribed; -1 when the socket would not talk.
int Subscriber(uint16_t port, int index, int shared, int own) {
  const int fd = zmtp::Connect(fmt::format("tcp://127.0.0.1:{}", port), "SUB");
  if (fd < 0) {
    return -1;
  }
  std::string out;
  for (int i = 0; i < shared; ++i) {
    std::string topic = fmt::format("{:06}", i);
    topic.resize(kMaxSubscriptionSize - 1, 't');
    out += zmtp::Subscription(topic);
  }
  for (int i = 0; i < own; ++i) {
    out += zmtp::Subscription(fmt::format("{:04}{:06}", index, i) + std::string(12, 't'));
  }
  SendAll(fd, out);
  return fd;
}

// Sends on the PUB socket every millisecond for `period`: the time spent in
// the sends, and the longest one.
std::pair<double, double> Publish(zmq::socket_t& pub, std::chrono::milliseconds period) {
  double total = 0;
  double longest = 0;
  const auto until = Clock::now() + period;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    pub.send(zmq::buffer("\0\0\0\0", 4), zmq::send_flags::dontwait);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    longest = std::max(longest, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {total, longest};
}

void BM_SubscribersLeaveAtOnce(benchmark::State& state) {
  const auto shared = static_cast<int>(state.range(0));
  const auto own = static_cast<int>(state.range(1));
  zmq::context_t context;
  double longest = 0;
  for (auto _ : state) {
    ZmqDataPublisher publisher(context);
    zmq::socket_t& pub = publisher.socket();
    const uint16_t port = EndpointPort(GetLastEndpoint(pub));
    std::vector<int> peers;
    for (int i = 0; i < kClients; ++i) {
      peers.push_back(Subscriber(port, i, shared, own));
    }
    if (std::count(peers.begin(), peers.end(), -1) > 0) {
      state.SkipWithError("the data socket did not greet every subscriber");
    }
    Publish(pub, std::chrono::milliseconds(1000));  // takes the subscriptions in
    for (const int fd : peers) {
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the library notices
    const auto [total, worst] = Publish(pub, std::chrono::milliseconds(300));
    state.SetIterationTime(total / 1000.0);
    longest = std::max(longest, worst);
  }
  state.counters["longest_ms"] = longest;
}

// How many distinct topics one client gets held before its cut, when it
// sends `bytes` of subscriptions to topics of `length` bytes at once: the
// relay runs and cuts it off as soon as it hears it passed its share, but
// the library may have taken in more by then. "held_most" is the most
// distinct topics held at once in any iteration; the time is until the
// client saw its connection closed.
void BM_WhatOneClientGetsHeldBeforeItsCut(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const auto length = static_cast<size_t>(state.range(1));
  zmq::context_t context;
  size_t most = 0;
  for (auto _ : state) {
    ZmqDataPublisher publisher(context);
    publisher.StartRelay();
    const int fd = Subscriber(publisher.port(), 0, 0, 0);
    if (fd < 0) {
      state.SkipWithError("the data socket did not greet the client");
      break;
    }
    std::string out;
    for (uint32_t i = 0; out.size() < bytes; ++i) {
      // Distinct, none of the wire's: a high first byte, or the number in hex.
      std::string topic = length <= 2 ? std::string{static_cast<char>(0x80 | ((i >> 8) & 0x7F)), static_cast<char>(i)}
                                      : fmt::format("{:08x}", i);
      topic.resize(length, 't');
      out += zmtp::Subscription(topic);
    }
    const auto start = Clock::now();
    std::thread sender([&] { SendAll(fd, out); });
    char buffer[256];
    for (const auto until = start + std::chrono::seconds(5); Clock::now() < until;) {
      pollfd item{fd, POLLIN, 0};
      if (poll(&item, 1, 1) == 1 && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what was read on comes in
    most = std::max(most, publisher.WithTopics([](const TopicLedger& topics) { return topics.PeakDistinct(); }));
    close(fd);
    sender.join();
    publisher.StopRelay();
  }
  state.counters["held_most"] = static_cast<double>(most);
}

BENCHMARK(BM_WhatOneClientGetsHeldBeforeItsCut)
    ->ArgNames({"bytes", "topic"})
    ->Args({3000, 2})
    ->Args({8192, 2})
    ->Args({64 * 1024, 2})
    ->Args({1024 * 1024, 2})
    ->Args({64 * 1024, 22})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A client is cut off as soon as the relay hears it passed its share, but
// the library takes in more first: BM_WhatOneClientGetsHeldBeforeItsCut
// measured 45 topics of 22 bytes most of the time, and 1,431 at most when
// the relay was slow to run (8 cores, load average 9 with four processes
// spinning beside it).
constexpr int64_t kHeldTypically = 45;
constexpr int64_t kHeldAtWorst = 1431;
constexpr auto kCap = static_cast<int64_t>(kMaxDistinctSubscriptions);
BENCHMARK(BM_SubscribersLeaveAtOnce)
    ->ArgNames({"shared", "own"})
    ->Args({0, 0})
    // Every client holding every topic the cap allows, of the longest size,
    // subscribed a little at a time: the most that may be held for long.
    ->Args({kCap, 0})
    // That, and what each client gets held before its cut on top: the most
    // at any moment, as it usually is and as it was at worst.
    ->Args({kCap, kHeldTypically})
    ->Args({kCap, kHeldAtWorst})
    ->Args({0, 31 * 1024 / (22 + 3)})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
