#pragma once
// Shared reporting for benchmarks whose items are samples.
//
// The receiver must keep up with the adapter's stream, so a sample benchmark
// reports, beside samples per second, the real-time ratio "x_realtime":
// samples per second divided by the stream rate.  A ratio of 1 is exactly
// real time on one core.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

inline constexpr double kStreamRate = 40'000'000.0;

// Call once after the timing loop; samples_per_iteration is what one pass of
// the loop worked through.
inline void report_samples(benchmark::State& state, int64_t samples_per_iteration,
                           double stream_rate = kStreamRate) {
  const int64_t samples = samples_per_iteration * static_cast<int64_t>(state.iterations());
  state.SetItemsProcessed(samples);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(samples) / stream_rate, benchmark::Counter::kIsRate);
}

}  // namespace bench
