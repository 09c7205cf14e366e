// Cost of one sample through each smoothing filter.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "zolvex/pipeline/smoothing_filters.h"
#include "zolvex/pipeline/state_based_filter.h"

namespace {

using zolvex::KalmanFilter;
using zolvex::LowPassFilter;
using zolvex::OneEuroFilter;
using zolvex::OneEuroFilter2D;

// A slowly drifting, jittery signal; the value never repeats exactly.
double sample(std::size_t i) { return 500.0 + 40.0 * std::sin(0.01 * static_cast<double>(i)) + (i % 7) * 0.3; }

// Incrementing i gives each call a different input, so the filter never sees a repeated value.
void BM_LowPass(benchmark::State& state) {
  LowPassFilter filter(0.5, 0.0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.filter(sample(i++)));
  }
}
BENCHMARK(BM_LowPass);

void BM_OneEuro(benchmark::State& state) {
  OneEuroFilter filter(30.0, 0.0, 1.0, 1.0, 0.5);
  std::size_t i = 0;
  for (auto _ : state) {
    // i is incremented before use, so timestamps start at 1/30 s and step by 1/30 s, as at 30
    // frames per second.
    ++i;
    benchmark::DoNotOptimize(filter.filter(sample(i), static_cast<double>(i) / 30.0));
  }
}
BENCHMARK(BM_OneEuro);

void BM_OneEuro2D(benchmark::State& state) {
  // Each axis has its own filter, and the second coordinate reads the signal 50 samples later, so
  // the two axes carry different values.
  OneEuroFilter2D filter(std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.5),
                         std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.5));
  std::size_t i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(filter.filter({sample(i), sample(i + 50)}, {static_cast<double>(i) / 30.0}));
  }
}
BENCHMARK(BM_OneEuro2D);

void BM_Kalman(benchmark::State& state) {
  KalmanFilter filter(5.0, 100.0);
  std::size_t i = 0;
  for (auto _ : state) {
    ++i;
    // Same two-coordinate input as the 2D one-euro case, so the two costs can be compared.
    benchmark::DoNotOptimize(filter.filter({sample(i), sample(i + 50)}));
  }
}
BENCHMARK(BM_Kalman);

// Classification over a 10-sample window plus all three filters.
void BM_StateBasedKalmanOneEuro(benchmark::State& state) {
  zolvex::StateBasedKalmanOneEuroFilter filter(5.0, 100.0, 30.0, 0.0, 1.0, 1.0, 0.5, 2.0, 10.0, 10);
  std::size_t i = 0;
  for (auto _ : state) {
    ++i;
    const std::vector<double> point = {sample(i), sample(i + 50)};
    // calculate_state runs before filter on the same point, and both sit inside the timed loop, so
    // the cost includes the classification.
    filter.calculate_state(point);
    benchmark::DoNotOptimize(filter.filter(point, {static_cast<double>(i) / 30.0}));
  }
}
BENCHMARK(BM_StateBasedKalmanOneEuro);

}  // namespace
