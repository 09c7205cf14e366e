// What the unicast turn list costs a question during a flood of QU questions:
// 300,000 a second cycling through source ports, the loop's timer handing out
// answers every millisecond.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "headTracking/service/windows/mdns/mdnsPacing.h"

namespace tarsin::head::mdns {
namespace {

constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint16_t kPtr = 12;

void BM_UnicastPacerFlood(benchmark::State& state) {
  const auto ports = static_cast<uint32_t>(state.range(0));
  UnicastPacer pacer;
  auto now = PacingClock::time_point{std::chrono::hours(1)};
  uint32_t next = 0;
  uint16_t id = 0;
  size_t answers = 0;
  for (auto _ : state) {
    now += std::chrono::nanoseconds(3333);
    if (++id % 300 == 0) {
      answers += pacer.SendDue(now, [](uint32_t, uint16_t, const UnicastPacer::Question&) {});
    }
    answers += pacer.Admit(kLoopback, static_cast<uint16_t>(1 + next), {id, kPtr}, now) ==
               UnicastPacer::Verdict::Answer;
    next = next + 1 == ports ? 0 : next + 1;
  }
  state.counters["waiting"] = static_cast<double>(pacer.Waiting());
  // Over the simulated time: at most 32 a second.
  state.counters["answers_per_second"] =
      static_cast<double>(answers) / (static_cast<double>(state.iterations()) * 3333e-9);
}
// 1 port; 512 (two processes of 256, every port in its place); 4,096 (the
// list full, places changing hands on most questions).
BENCHMARK(BM_UnicastPacerFlood)->Arg(1)->Arg(512)->Arg(4096);

}  // namespace
}  // namespace tarsin::head::mdns
