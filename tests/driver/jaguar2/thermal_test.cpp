// Thermal power tracking: the swing Halrf8822b splits between the TXAGC
// offset and the baseband TX scaling for a thermal reading, and the radio's
// tracking thread on the manual clock (its period, its pauses for a CW tone
// and for retunes, its failed ticks and its stop).
#include "driver/jaguar2/halrf_8822b.h"
#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "sim/chip/chip_transport.h"
#include "tests/driver/jaguar2/locked_trace.h"
#include "tests/driver/jaguar2/rig.h"

#include <chrono>
#include <atomic>
#include <future>
#include <thread>
#include <set>

namespace j2test {
namespace {

using namespace std::chrono_literals;
using Cal = jaguar2::Halrf8822b;

// ---------------------------------------------------------------- the swing

struct TrackRig : Rig {
  Cal cal;
  explicit TrackRig(bool path_b = true) : cal(*adapter, log.logger, 2, path_b) {}
  void reading(int v) {
    sim::chip::ChipFaults f;
    f.thermal = v;
    chip->set_chip_faults(f);
  }
  uint32_t offset(int path) const { return bits(path == 0 ? 0x0C94 : 0x0E94, 25, 29); }
  uint32_t scaling(int path) const { return bits(path == 0 ? 0x0C1C : 0x0E1C, 21, 31); }
};

TEST(Jaguar2ThermalTrack, TheDefaultScalingComesFromTheTables) {
  struct Case {
    uint32_t scaling;
    int index;
  };
  for (const Case c : {Case{512, 24}, Case{342, 17}, Case{1022, 36}, Case{500, 24}}) {
    TrackRig rig;
    rig.adapter->phy_set_bb_reg(0x0C1C, 0xFFE00000, c.scaling);
    rig.mark();
    rig.cal.set_pwr_track_ctx(30, 36);
    EXPECT_TRUE(rig.logged("Jaguar2 8822B thermal-track: baseline=30 ch=36 default_ofdm=" + std::to_string(c.index)))
        << c.scaling;
  }
}

TEST(Jaguar2ThermalTrack, SwingsSplitBetweenOffsetAndScaling) {
  struct Split {
    uint32_t offset;
    int scaling;  // index into the scaling table
  };
  struct Case {
    const char* name;
    uint8_t baseline, channel;
    int reading, index;
    Split a, b;  // each path has its own swing table
    int swing_a;
  };
  const Case cases[] = {
      {"steady", 30, 36, 30, 40, {0, 24}, {0, 24}, 0},
      {"warmer on 36: headroom 3 of swing 8", 30, 36, 40, 60, {3, 24 + 5}, {3, 24 + 5}, 8},
      {"colder on 6", 30, 6, 20, 40, {0, 24 - 8}, {0, 24 - 8}, -8},
      {"a difference of 40 takes entry 29", 5, 36, 45, 60, {3, 24 + 10}, {3, 24 + 10}, 20},
      {"2.4 GHz warmer within the headroom", 30, 6, 33, 40, {3, 24}, {2, 24}, 3},
      {"no headroom at a negative index", 30, 100, 40, -1, {0, 24 + 7}, {0, 24 + 8}, 7},
      {"colder than the default scaling reaches", 60, 149, 31, 40, {0, 24 - 14}, {0, 24 - 14}, -14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackRig rig;
    rig.adapter->phy_set_bb_reg(0x0C1C, 0xFFE00000, 512);
    rig.adapter->phy_set_bb_reg(0x0C94, 0x3E000000, 9);  // something the first tick must replace
    rig.adapter->phy_set_bb_reg(0x0E94, 0x3E000000, 9);
    rig.reading(c.reading);
    rig.cal.set_pwr_track_ctx(c.baseline, c.channel);
    rig.mark();
    rig.cal.pwr_track(c.index);
    for (int path = 0; path < 2; ++path) {
      const Split& want = path == 0 ? c.a : c.b;
      EXPECT_EQ(rig.offset(path), want.offset) << path;
      EXPECT_EQ(rig.scaling(path), Cal::kTxScaling[size_t(want.scaling)]) << path;
    }
    const int delta = std::min(std::abs(c.reading - c.baseline), 29);
    EXPECT_TRUE(rig.logged("Jaguar2 8822B thermal-track: path0 avg=" + std::to_string(c.reading) +
                           " d=" + std::to_string(delta) + " swing=" + std::to_string(c.swing_a)));
    // The same swing again: only the meter is read.
    for (int tick = 0; tick < 3; ++tick) {
      rig.mark();
      rig.cal.pwr_track(c.index);
      ASSERT_EQ(rig.trace().size(), 1u);
      EXPECT_EQ(rig.trace()[0].addr, 0x2908u);
    }
  }
}

TEST(Jaguar2ThermalTrack, AReadingOfZeroIsAnEmptySample) {
  TrackRig rig;
  rig.adapter->phy_set_bb_reg(0x0C1C, 0xFFE00000, 512);
  rig.cal.set_pwr_track_ctx(30, 36);
  rig.reading(0);
  rig.mark();
  rig.cal.pwr_track(60);
  EXPECT_EQ(rig.trace().size(), 1u) << "nothing to average yet";
  rig.reading(40);
  rig.cal.pwr_track(60);
  EXPECT_EQ(rig.offset(0), 3u) << "the average is 40, not 20";
  EXPECT_EQ(rig.scaling(0), Cal::kTxScaling[29]);
}

TEST(Jaguar2ThermalTrack, TheAverageRunsOverTheLastFourReadings) {
  TrackRig rig;
  rig.cal.set_pwr_track_ctx(30, 36);
  for (int v : {30, 30, 30, 30, 34, 34, 34, 34}) {
    rig.reading(v);
    rig.mark();
    rig.cal.pwr_track(40);
  }
  // (30 * 3 + 34) / 4 = 31, then 32, 33, 34: the last line says 34.
  EXPECT_EQ(rig.lines_with("Jaguar2 8822B thermal-track: path0 avg=34"), std::vector<std::string>{
                                                                              "Jaguar2 8822B thermal-track: "
                                                                              "path0 avg=34 d=4 swing=3"});
}

TEST(Jaguar2ThermalTrack, OneTransmitPathNeverTouchesPathB) {
  TrackRig rig(false);
  rig.cal.set_pwr_track_ctx(30, 36);
  rig.mark();
  for (int v : {40, 50, 20, 10}) {
    rig.reading(v);
    rig.cal.pwr_track(60);
  }
  for (uint32_t a : {0x0E94u, 0x0E1Cu}) EXPECT_TRUE(rig.at('w', a).empty()) << std::hex << a;
  EXPECT_FALSE(rig.at('w', 0x0C1C).empty());
}

TEST(Jaguar2ThermalTrack, AnUnprogrammedBaselineTracksNothing) {
  TrackRig rig;
  rig.mark();
  rig.cal.pwr_track(60);  // never armed
  rig.cal.set_pwr_track_ctx(0xFF, 36);
  rig.cal.pwr_track(60);
  for (const Access& a : rig.trace()) EXPECT_NE(a.addr, 0x2908u);
}

TEST(Jaguar2ThermalTrack, AnyReadingAndBaselineStaysInTheTables) {
  const std::set<uint32_t> scalings(Cal::kTxScaling.begin(), Cal::kTxScaling.end());
  for (uint8_t baseline : {0, 1, 30, 62, 63, 200}) {
    for (uint8_t ch : {1, 14, 36, 64, 100, 144, 149, 177}) {
      for (int index : {-5, 0, 48, 63, 200}) {
        TrackRig rig;
        rig.adapter->phy_set_bb_reg(0x0C1C, 0xFFE00000, 1022);
        rig.adapter->phy_set_bb_reg(0x0E1C, 0xFFE00000, 129);
        rig.cal.set_pwr_track_ctx(baseline, ch);
        for (int v = 0; v < 64; ++v) {
          rig.reading(v);
          rig.cal.pwr_track(index);
          for (int path = 0; path < 2; ++path) {
            ASSERT_LE(rig.offset(path), 15u);
            ASSERT_EQ(scalings.count(rig.scaling(path)), 1u) << rig.scaling(path);
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------- the thread

// A radio with thermal tracking whose register accesses are written down
// with their thread.
struct ThreadRig {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> chip_transport;
  std::shared_ptr<LockedTrace> trace;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<RtlJaguar2Device> radio;
  std::thread::id me = std::this_thread::get_id();

  explicit ThreadRig(uint32_t latency_us = 0) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    link.speed = 4;
    link.max_packet = 1024;
    chip = std::make_unique<sim::chip::Rtl8822b>(sim::chip::Options{}, link);
    chip_transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    chip_transport->set_latency_us(latency_us);
    trace = std::make_shared<LockedTrace>(chip_transport);
    config.tuning.thermal_tracking = true;
    adapter = std::make_unique<RtlAdapter>(trace, log.logger, config);
    radio = std::make_unique<RtlJaguar2Device>(*adapter, log.logger, jaguar2::ChipVariant::kRtl8822b, config);
    radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  }
  ~ThreadRig() { stop(); }

  // Destroys the radio on a thread of its own while the clock moves on here,
  // 200 ms at a time whenever the tracking thread sleeps; answers how many
  // of those moves came after the thread's last sleep began (1 when it
  // leaves at the end of the sleep it was in when asked to stop).
  int stop() {
    if (!radio) return 0;
    auto done = std::async(std::launch::async, [&] { radio.reset(); });
    uint64_t sleeps = clock.sleeps();
    int since = 0;
    bool pending = false;
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (clock.sleeps() != sleeps) {
        sleeps = clock.sleeps();
        since = 0;
        pending = false;
      }
      if (!pending && clock.sleepers() > 0) {
        clock.advance(200ms);
        ++since;
        pending = true;
      }
      std::this_thread::yield();
    }
    return since;
  }
  // Ticks of the tracking thread: its reads of the thermal meter.
  int ticks() {
    int n = 0;
    for (const auto& a : trace->accesses()) n += a.op == 'r' && a.addr == 0x2908 && a.thread != me;
    return n;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& m : log.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(Jaguar2ThermalThread, TicksEveryTwoSecondsOnTheClock) {
  ThreadRig rig;
  ASSERT_TRUE(rig.radio->thermal_tracking());
  EXPECT_EQ(rig.count("RtlJaguar2Device: thermal-track thread started"), 1);
  EXPECT_EQ(rig.count("Jaguar2 8822B thermal-track: baseline=30 ch=36 default_ofdm="), 1);
  std::vector<int> at;
  for (int s = 1; s <= 50; ++s) {
    const int before = rig.ticks();
    step(rig.clock, 200ms);
    if (rig.ticks() != before) at.push_back(s);
  }
  EXPECT_EQ(at, (std::vector<int>{1, 10, 20, 30, 40, 50}));
}

TEST(Jaguar2ThermalThread, NoTickDuringACwTone) {
  ThreadRig rig;
  step(rig.clock, 200ms);
  const int before = rig.ticks();
  rig.radio->StartCwTone(5);
  for (int s = 0; s < 30; ++s) step(rig.clock, 200ms);
  EXPECT_EQ(rig.ticks(), before);
  rig.radio->StopCwTone();
  for (int s = 0; s < 10; ++s) step(rig.clock, 200ms);
  EXPECT_EQ(rig.ticks(), before + 1);
}

TEST(Jaguar2ThermalThread, NoTickInsideARetune) {
  ThreadRig rig;
  // The thread's ticks are due every 2 s from its start, and it wakes 200 ms
  // after each sleep began. Each round brings the clock to just before a
  // wake at which a tick is due and retunes: the retune's own pauses move
  // the clock past the wake, so the tick comes due in the middle of it.
  rig.clock.wait_for_sleepers(1);  // the thread has begun: its first sleep
  auto next = rig.clock.now();
  auto wake = next + 200ms;
  int checked = 0;
  for (int round = 0; round < 10; ++round) {
    while (wake < next) {
      step(rig.clock, 200ms);
      wake = rig.clock.now() + 200ms;
    }
    rig.clock.advance(wake - rig.clock.now() - 1us);
    const int before = rig.ticks();
    rig.trace->mark(1);
    rig.radio->SetMonitorChannel({uint8_t(36 + 8 * round), 1, CHANNEL_WIDTH_40, 0});
    rig.trace->mark(2);
    // The tick follows the retune at once; the bound only ends a broken run.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (rig.ticks() == before && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(rig.ticks(), before + 1) << round;
    rig.clock.wait_for_sleepers(1);
    wake = rig.clock.now() + 200ms;
    next += 2s;
  }
  const auto log = rig.trace->accesses();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].op != 'm' || log[i].addr != 1) continue;
    size_t first = 0, last = 0;
    for (size_t j = i + 1; j < log.size() && !(log[j].op == 'm' && log[j].addr == 2); ++j) {
      if (log[j].thread != rig.me) continue;
      if (first == 0) first = j;
      last = j;
    }
    ASSERT_NE(first, 0u);
    ++checked;
    for (size_t k = first; k <= last; ++k)
      EXPECT_FALSE(log[k].thread != rig.me && log[k].addr == 0x2908) << "a tick inside retune " << checked;
  }
  EXPECT_EQ(checked, 10);
}

TEST(Jaguar2ThermalThread, FailedTicksAreCountedAndEveryHundredthLogged) {
  ThreadRig rig;
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.addr = 0x2908;
  f.result = -1;  // LIBUSB_ERROR_IO
  rig.chip->add_fault(f);
  step(rig.clock, 200ms);
  for (int tick = 1; tick < 101; ++tick)
    for (int s = 0; s < 10; ++s) step(rig.clock, 200ms);
  const std::string text = "Jaguar2 thermal track: tick skipped after a failed register access (rtw_read), ";
  std::vector<std::string> warned;
  for (const auto& m : rig.log.messages())
    if (m.rfind(text, 0) == 0) warned.push_back(m.substr(text.size()));
  EXPECT_EQ(warned, (std::vector<std::string>{"1 so far", "101 so far"}));
}

TEST(Jaguar2ThermalThread, StopTakesAtMostOneSleepOfClockTime) {
  ThreadRig rig;
  for (int s = 0; s < 7; ++s) step(rig.clock, 200ms);
  EXPECT_EQ(rig.stop(), 1);
  EXPECT_EQ(rig.radio, nullptr);
}

TEST(Jaguar2ThermalThread, ASecondBringUpStopsTheFirstThread) {
  ThreadRig rig;
  step(rig.clock, 200ms);
  // The bring-up here waits for the running thread; another thread moves
  // the clock for it meanwhile.
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      if (rig.clock.sleepers() > 0) rig.clock.advance(200ms);
      std::this_thread::yield();
    }
  });
  rig.radio->InitWrite({40, 0, CHANNEL_WIDTH_20, 0});
  done = true;
  mover.join();
  EXPECT_EQ(rig.count("RtlJaguar2Device: thermal-track thread started"), 2);
  EXPECT_TRUE(rig.radio->thermal_tracking());
}

}  // namespace
}  // namespace j2test
