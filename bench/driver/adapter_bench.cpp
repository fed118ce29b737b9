// Register-access helpers that need no USB: the masked baseband write and
// the firmware-replayed table batch.

#include "driver/clock.h"
#include "driver/halmac_cfg_param.h"
#include "driver/rtl_adapter.h"
#include "tests/driver/mem_transport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

// A clock whose sleeps cost nothing, so the batch's 2 ms confirmation pause
// is left out of the figure.
class InstantClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override { t_ += d; }

 private:
  time_point t_{};
};

std::shared_ptr<Logger> quiet_logger() {
  auto l = std::make_shared<Logger>();
  l->level = 5;
  return l;
}

// Times a write to the 11-bit field at bits 21 to 31, with a new value on each call. The adapter
// and its in-memory transport are built once, outside the timed loop.
void BM_PhySetBbRegPartialMask(benchmark::State& state) {
  auto t = std::make_shared<test::MemTransport>();
  RtlAdapter a(t, quiet_logger(), quarnell::DeviceConfig{});
  t->log.reserve(1 << 20);
  uint32_t v = 0;
  for (auto _ : state) {
    // Emptying the log just short of its reserved 1,048,576 entries keeps a reallocation out of
    // the timing.
    if (t->log.size() > (1u << 20) - 4) t->log.clear();
    a.phy_set_bb_reg(0x0C1C, 0xFFE00000, ++v);
  }
  // One more call on an empty log, so its size is the count for a single write.
  t->log.clear();
  a.phy_set_bb_reg(0x0C1C, 0xFFE00000, 512);
  state.counters["transfers_per_call"] = double(t->log.size());
}
BENCHMARK(BM_PhySetBbRegPartialMask);

void BM_OffloadBatchOf160(benchmark::State& state) {
  InstantClock clock;
  quarnell::ScopedClock scoped(clock);
  uint32_t last = 0;
  uint8_t seq = 0;
  quarnell::HalmacCfgParam::Transport t;
  t.send_page = [](uint16_t, const uint8_t* d, uint32_t n) {
    benchmark::DoNotOptimize(d);
    return n != 0;
  };
  t.send_h2c = [](const uint8_t* p) { return p[0] == 1; };
  t.next_seq = [&] { return seq++; };
  t.read_reg32 = [&](uint16_t) { return last; };
  quarnell::HalmacCfgParam w(std::move(t), quiet_logger());
  for (auto _ : state) {
    for (uint32_t i = 0; i < 160; ++i) {
      // Set before the write, because the read-back may happen inside it and has to find the value
      // just written.
      last = i;
      // Dropping the low two bits gives aligned addresses, four writes to each: i = 157 goes to
      // 0x0C9C, and 160 writes cover 40 registers.
      w.bb_write(uint16_t(0x0C00 + (i & 0xFC)), i);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (!w.ok) state.SkipWithError("batch failed");
}
BENCHMARK(BM_OffloadBatchOf160);

}  // namespace
