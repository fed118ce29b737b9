// The optional coex/PHY runtime thread with each die's own calibration on
// the emulated chip: its 2 s tick (coexistence refresh, then power
// tracking), the thermal query it shares the chip with, and a thread that
// comes back after Stop and a new bring-up.

#include "driver/jaguar3/halrf_8822c.h"
#include "driver/jaguar3/halrf_8822e.h"
#include "tests/driver/jaguar3/rx_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Access3;
using j3test::Die;
using j3test::RxRig;
using j3test::between_ticks;
using j3test::pump_until;
using j3test::with_clock_moving;
using Access = sim::chip::ChipTransport::Access;

constexpr uint16_t kCoexLast = 0x06C8;  // the coexistence refresh's last write
constexpr uint16_t kMeterA = 0x3C00 + 4 * 0x42;  // RF A 0x42: the thermal meter's trigger
constexpr uint16_t kSwingA = 0x18A0;

// The meters of both paths read these from now on (0: no reading).
void set_thermal(RxRig& r, int a, int b) {
  auto f = r.chip->jaguar3_faults();
  f.thermal[0] = {{0, a}};
  f.thermal[1] = {{0, b}};
  r.chip->set_jaguar3_faults(f);
}

std::vector<Access> writes_to(const std::vector<Access>& trace, uint32_t addr) {
  std::vector<Access> out;
  for (const auto& a : trace)
    if (a.op == 'w' && a.addr == addr) out.push_back(a);
  return out;
}

TEST(RuntimeThread, TicksEveryTwoSecondsAndSharesTheThermalMeter) {
  struct Row {
    Die die;
    int first;         // both paths' reading at bring-up
    int later;         // path A's reading once the thread runs
    uint8_t baseline;  // the first reading (RTL8822C) or the efuse's (RTL8822E)
    uint32_t swing;    // path A's swing field for the later reading
    uint32_t swing_mask;
    size_t meter_writes;  // per tick
  };
  const Row rows[] = {
      {Die::c, 25, 27, 25, uint32_t(jaguar3::Halrf8822c::p5a[2]) & 0x7F, 0x7F, 3},
      // The programmed RTL8822E efuse holds 30 / 32; channel 149 is the
      // tables' third group. Its meters stay armed from the first tick on,
      // and it tracks an average, so the reading holds from the start.
      {Die::e, 31, 31, 30, uint32_t(uint8_t(jaguar3::Halrf8822e::k5ga_p[2][1])), 0xFF, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(j3test::die_name(row.die));
    RxRig r(row.die);
    r.config.tuning.j3_runtime_thread = true;
    set_thermal(r, row.first, row.first);
    // Each die's own calibration, not the scripted one.
    r.dev = std::make_unique<RtlJaguar3Device>(*r.adapter, r.log.logger, j3test::variant_of(row.die), r.config);
    r.dev->InitWrite({149, 0, CHANNEL_WIDTH_20, 0});

    auto ticks = [&] { return between_ticks(r, [&] { return writes_to(r.trace(), kCoexLast).size(); }); };
    r.transport->set_tracing(true);
    ASSERT_TRUE(pump_until(r, [&] { return ticks() >= 1; }, 3s)) << "no first tick";
    between_ticks(r, [&] {
      set_thermal(r, row.later, row.first);
      r.mark();
    });
    ASSERT_TRUE(pump_until(r, [&] { return ticks() >= 3; }, 8s));
    const auto trace = between_ticks(r, [&] { return r.trace(); });

    // Each tick: the coexistence refresh, then the tracking (the meter's
    // trigger on the RTL8822C, the swing for the reading), two seconds
    // apart.
    std::vector<size_t> starts;
    for (size_t i = 0; i < trace.size(); ++i)
      if (trace[i].op == 'w' && trace[i].addr == kCoexLast) starts.push_back(i);
    ASSERT_EQ(starts.size(), 3u);
    // Nothing of the tracking before the first refresh: a tick starts with it.
    const std::vector<Access> before(trace.begin(), trace.begin() + long(starts[0]));
    EXPECT_TRUE(writes_to(before, kMeterA).empty());
    for (size_t k = 0; k < starts.size(); ++k) {
      const size_t end = k + 1 < starts.size() ? starts[k + 1] : trace.size();
      const std::vector<Access> tick(trace.begin() + long(starts[k]), trace.begin() + long(end));
      EXPECT_EQ(writes_to(tick, kMeterA).size(), row.meter_writes) << "tick " << k;
      const auto swings = writes_to(tick, kSwingA);
      ASSERT_FALSE(swings.empty()) << "tick " << k;
      EXPECT_EQ(swings.back().value & row.swing_mask, row.swing) << "tick " << k;
      // Not every turn of the loop, not every other tick: a tick's own
      // waits and the loop's 200 ms turn move it around its time.
      if (k > 0) {
        const auto gap = trace[starts[k]].at - trace[starts[k - 1]].at;
        EXPECT_GE(gap, 1500ms) << "tick " << k;
        EXPECT_LE(gap, 3s) << "tick " << k;
      }
    }
    EXPECT_EQ(r.reg(kSwingA) & row.swing_mask, row.swing);

    ThermalStatus status;
    with_clock_moving(r, [&] { status = r.dev->GetThermalStatus(); });
    EXPECT_TRUE(status.valid);
    EXPECT_EQ(status.current, uint32_t(row.later));
    EXPECT_EQ(status.baseline, uint32_t(row.baseline));
    EXPECT_EQ(status.delta, row.later - row.baseline);

    // A meter that reads 0 gives no reading: not valid, and the ticks
    // write no swing from it.
    between_ticks(r, [&] {
      set_thermal(r, 0, 0);
      r.mark();
    });
    with_clock_moving(r, [&] { status = r.dev->GetThermalStatus(); });
    EXPECT_FALSE(status.valid);
    ASSERT_TRUE(pump_until(r, [&] { return ticks() >= 2; }, 6s)) << ticks() << " ticks";
    EXPECT_TRUE(between_ticks(r, [&] { return writes_to(r.trace(), kSwingA).empty(); }));
    EXPECT_EQ(r.reg(kSwingA) & row.swing_mask, row.swing);

    with_clock_moving(r, [&] { r.dev.reset(); });
  }
}

TEST(RuntimeThread, ComesBackAfterStopAndANewBringUp) {
  RxRig r(Die::c);
  r.config.tuning.j3_runtime_thread = true;
  auto& dev = r.make();
  auto calls = [&] { return between_ticks(r, [&] { return r.cal->coex_5g.calls; }); };
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  ASSERT_TRUE(pump_until(r, [&] { return calls() >= 1; }, 3s));
  with_clock_moving(r, [&] { dev.Stop(); });
  EXPECT_TRUE(Access3::runtime_stop(dev));

  // The old thread may have ticked once more on its way out.
  const int before = calls();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_FALSE(Access3::runtime_stop(dev));
  // The new thread ticks: it did not take the old Stop for its own.
  const bool ticked = pump_until(r, [&] { return calls() > before; }, 3s);
  with_clock_moving(r, [&] { dev.Stop(); });
  EXPECT_TRUE(ticked);
  int firsts = 0;
  std::string coex;
  for (const auto& m : r.log.messages()) {
    firsts += m.rfind("Jaguar3 coex: tick 1 (", 0) == 0;
    if (m.rfind("Jaguar3 coex", 0) == 0) coex += m + "\n";
  }
  EXPECT_EQ(firsts, 2) << coex;
}

}  // namespace
