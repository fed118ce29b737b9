// The receive completion allocates nothing once the loop's first log lines
// are behind it: every operator new in the process is counted here.

#include "sim/chip/rx_aggregate.h"
#include "tests/driver/jaguar3/rx_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Both atomics are constant-initialised, so the replaced operator new can already read them when
// other static objects allocate during start-up.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace j3test;

TEST(RxAlloc, CompletionsWithStatisticsAndCfoAllocateNothing) {
  RxRig r(Die::c);
  r.config.cfo.track = true;
  r.up_on();
  Access3::begin_rx(*r.dev, [](const Packet&) {});
  sim::chip::RxAggregateJ3 a;
  sim::chip::RxFrameJ3 f;
  f.frame.assign(1500, 0x5A);
  f.rate = 0x12;
  f.phy.page = 1;
  f.phy.power = {60, 58, 0, 0};
  f.phy.snr = {40, 38, 0, 0};
  f.phy.cfo_a = 2;
  for (int i = 0; i < 10; ++i) a.add(f);
  const auto bytes = a.bytes();
  // Ten unmeasured rounds use up the limited start-up log lines, the last of which comes with
  // completion 8. The manual clock is not advanced afterwards, so time alone brings no periodic
  // work into the measured rounds.
  for (int i = 0; i < 10; ++i) r.dev->on_rx_completion(bytes.data(), int(bytes.size()));
  counting = true;
  for (int i = 0; i < 100; ++i) r.dev->on_rx_completion(bytes.data(), int(bytes.size()));
  // Switched off before the check, so that allocations by the test framework are not counted.
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
}

}  // namespace
