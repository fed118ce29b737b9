// Queueing and flushing table writes must not allocate once the writer is
// built. This program replaces the global operator new to count.

#include "driver/clock.h"
#include "driver/halmac_cfg_param.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
// Off except during the measured loop, so allocations by the test framework and by the setup are
// not counted.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// malloc may return null for size 0, while operator new must return a usable pointer or throw, so
// a zero request asks for one byte.
void* counted_alloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
// Memory now comes from malloc, so each replaced delete, sized or not, has to release it with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(HalmacCfgParamAllocation, NoneAfterConstruction) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  size_t bytes = 0;
  uint32_t last = 0;
  quarnell::HalmacCfgParam::Transport t;
  t.send_page = [&](uint16_t, const uint8_t*, uint32_t n) {
    bytes += n;
    return true;
  };
  t.send_h2c = [](const uint8_t*) { return true; };
  uint8_t seq = 0;
  t.next_seq = [&] { return seq++; };
  t.read_reg32 = [&](uint16_t) { return last; };
  auto logger = std::make_shared<Logger>();
  logger->log = nullptr;
  quarnell::HalmacCfgParam w(std::move(t), logger);

  allocations = 0;
  counting = true;
  for (int batch = 0; batch < 3; ++batch) {
    for (uint32_t i = 0; i < 160; ++i) {
      // Set before the write, because the 160th write flushes from inside the call and reads the
      // register back. That write has i = 159, which is odd and so a baseband write, and the
      // read-back finds 159.
      last = i;
      if (i % 2) {
        w.bb_write(0x0C00, i);
      } else {
        w.rf_write(0, 0x18, i);
      }
    }
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(w.total, 480u);
  // Each page holds 160 entries of 12 bytes plus a 12-byte end entry, 1932 bytes in all.
  EXPECT_EQ(bytes, 3u * 1932u);
}

}  // namespace
