// Speed of the receiver core's per-bank services: bank unpacking, the decode
// queue with its pool, the thread queue between two threads, and a debug log
// line with debug off.

#include "bench/realtime.h"
#include "receiver/log.h"
#include "receiver/queue.h"
#include "receiver/radio.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zk {

// Opens the unpacking steps of Radio to the benchmarks, which then run on a bank made here, with
// no receiver opened and no thread started.
class RadioTestAccess {
 public:
  using IQ = std::vector<std::complex<float>>;
  static void unpack_a(Radio& r, Radio::Bank const& bank) { r.unpack(bank, Radio::Path::A, r.iq_a); }
  static IQ const& iq_a(Radio const& r) { return r.iq_a; }
  static IQ const& path_b(Radio& r, Radio::Bank const& bank) { return r.path_b(bank); }
};

}  // namespace zk

namespace {

constexpr int64_t kBankSamples = 8192;
// Two input samples give one float, so each block below is reported as 8192 samples of stream.
constexpr size_t kBlockFloats = 4096;  // one 40 MS/s bank after 2:1 demodulation

// Eight bytes a sample, 65,536 in all. Random words bring both signs and the whole 12-bit range
// into the unpacking, and the fixed seed makes the peers work on identical data.
zk::Radio::Bank random_bank() {
  zk::Radio::Bank bank;
  bank.bytes.resize(kBankSamples * 8);
  std::mt19937_64 rng(1);
  for (size_t k = 0; k < bank.bytes.size(); k += 8) {
    const uint64_t word = rng();
    std::memcpy(bank.bytes.data() + k, &word, 8);
  }
  return bank;
}

void BM_UnpackPathA(benchmark::State& state) {
  const zk::Radio::Bank bank = random_bank();
  auto radio = std::make_unique<zk::Radio>();
  for (auto _ : state) {
    zk::RadioTestAccess::unpack_a(*radio, bank);
    benchmark::DoNotOptimize(zk::RadioTestAccess::iq_a(*radio).data());
    // Makes the compiler treat the unpacked samples as read, so the stores of a pass cannot be
    // dropped as overwritten by the next.
    benchmark::ClobberMemory();
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_UnpackPathA);

// Peer: the obvious scalar loop.
void BM_UnpackPathAScalarReference(benchmark::State& state) {
  const zk::Radio::Bank bank = random_bank();
  std::vector<std::complex<float>> out(kBankSamples);
  for (auto _ : state) {
    for (int64_t k = 0; k < kBankSamples; ++k) {
      uint64_t word;
      // memcpy reads the word without breaking alignment or aliasing rules, and compiles to a
      // plain load.
      std::memcpy(&word, bank.bytes.data() + 8 * k, 8);
      const int i = static_cast<int>(word & 0xFFF);
      const int q = static_cast<int>((word >> 12) & 0xFFF);
      // Sign extension from 12 bits: 2047 stays 2047, 2048 becomes -2048 and 4095 becomes -1.
      out[k] = {static_cast<float>(i >= 2048 ? i - 4096 : i),
                static_cast<float>(q >= 2048 ? q - 4096 : q)};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_UnpackPathAScalarReference);

void BM_UnpackPathsAB(benchmark::State& state) {
  const zk::Radio::Bank bank = random_bank();
  auto radio = std::make_unique<zk::Radio>();
  for (auto _ : state) {
    zk::RadioTestAccess::unpack_a(*radio, bank);
    // Path B is unpacked from the same bank right after A, so the difference from BM_UnpackPathA
    // is the cost of the second path.
    benchmark::DoNotOptimize(zk::RadioTestAccess::path_b(*radio, bank).data());
    benchmark::ClobberMemory();
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_UnpackPathsAB);

// One block a bank: take a buffer, push, pop, give it back (steady state,
// nothing allocated).
void BM_DecodeQueueOneThread(benchmark::State& state) {
  zk::DecodeQueue queue;
  // Only one block is under way at a time, so the pool still has a buffer at every take.
  for (int i = 0; i < 4; ++i) queue.pool.give(std::vector<float>(kBlockFloats));
  std::atomic<bool> stop{false};
  zk::DemodBlock out;
  for (auto _ : state) {
    zk::DemodBlock block;
    block.samples = queue.pool.take();
    block.samples.resize(kBlockFloats);
    queue.push(std::move(block));
    // The block was pushed just before by this same thread, so pop finds it at once and the
    // timeout plays no part.
    queue.pop(out, 200, stop);
    queue.pool.give(std::move(out.samples));
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_DecodeQueueOneThread);

// Producer (the timing loop) and consumer threads; buffers cycle through a
// pool as in the watch pipelines.
void BM_ThreadQueueTwoThreads(benchmark::State& state) {
  zk::ThreadQueue<std::vector<float>> queue(128);
  zk::Pool<std::vector<float>> pool(256);
  // With 128 blocks queued and one in the hands of each thread, 130 buffers are out at most. 160
  // therefore keep the pool from running dry, and its limit of 256 has room for all of them.
  for (int i = 0; i < 160; ++i) pool.give(std::vector<float>(kBlockFloats));
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    std::vector<float> block;
    for (;;) {
      if (queue.pop(block, 200, stop)) {
        benchmark::DoNotOptimize(block.data());
        pool.give(std::move(block));
      } else if (stop.load()) {
        break;
      }
    }
  });
  for (auto _ : state) {
    std::vector<float> block = pool.take();
    block.resize(kBlockFloats);
    queue.push_waiting(std::move(block));
  }
  stop = true;
  {
    // Taking the mutex once between setting stop and notifying closes a gap: a consumer that saw
    // stop unset while holding the mutex is waiting by the time this lock succeeds, so the
    // notification reaches it.
    std::lock_guard lock(queue.mutex);
  }
  queue.not_empty.notify_all();
  // The thread holds references to the queue, the pool and stop, so it must end before they are
  // destroyed.
  consumer.join();
  bench::report_samples(state, kBankSamples);
}
// Wall time, because the producer uses no CPU time while it waits on a full queue, and CPU time
// would make the rate look too high.
BENCHMARK(BM_ThreadQueueTwoThreads)->UseRealTime();

void BM_LogfDebugOff(benchmark::State& state) {
  // The setting is global and stays off after this benchmark. No samples are reported; the time
  // per call is the result.
  zk::set_log_debug(false);
  int i = 0;
  for (auto _ : state) {
    zk::logf(zk::kDebug, "radio: bank %d", ++i);
  }
}
BENCHMARK(BM_LogfDebugOff);

}  // namespace
