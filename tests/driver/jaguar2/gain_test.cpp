// The Jaguar2 gain control (DIG) and crystal trim (CFO tracking) on the
// emulated RTL8822B: the IGI following the chip's false-alarm counters tick
// by tick on the manual clock, failed ticks, the model it settles on; the
// crystal cap following the mean offset of received frames.
#include "driver/jaguar2/dig.h"
#include "driver/jaguar2/rx_path.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/jaguar2/rx_frames.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace j2gain {
namespace {

using namespace std::chrono_literals;

struct ChipRig {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;

  explicit ChipRig(sim::chip::Options o = {}) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    chip = std::make_unique<sim::chip::Rtl8822b>(std::move(o), link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter = std::make_unique<RtlAdapter>(transport, log.logger, config);
    // The CCK false-alarm counter runs only with its reset released.
    adapter->rtw_write<uint32_t>(0x0A2C, 1u << 15);
  }
  uint32_t igi_a() const { return chip->peek(0x0C50, 1) & 0x7F; }
  uint32_t igi_b() const { return chip->peek(0x0E50, 1) & 0x7F; }
  void set_igi(uint8_t igi) {
    adapter->rtw_write<uint8_t>(0x0C50, igi);
    adapter->rtw_write<uint8_t>(0x0E50, igi);
  }

  // Lets one 100 ms period pass for a thread asleep on the clock and waits
  // until it sleeps again, its step done.
  void tick() {
    clock.wait_for_sleepers(1);
    const uint64_t before = clock.sleeps();
    clock.advance(100ms);
    while (clock.sleeps() == before) std::this_thread::yield();
  }

  // Stops the loop while the clock runs on: its thread sleeps on the
  // clock, and leaves only when its period is over.
  void stop(jaguar2::DigLoop& loop) {
    loop.request_stop();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      loop.stop();
      done = true;
    });
    while (!done) {
      clock.advance(10ms);
      std::this_thread::yield();
    }
    stopper.join();
  }
};

TEST(Jaguar2Dig, NextIgiByFalseAlarmsOfAPeriod) {
  struct Row {
    uint8_t igi;
    uint32_t total;
    uint8_t next;
  };
  const Row rows[] = {
      {0x30, 751, 0x32}, {0x30, 750, 0x31}, {0x30, 501, 0x31}, {0x30, 500, 0x30}, {0x30, 250, 0x30},
      {0x30, 249, 0x2E}, {0x3D, 5000, 0x3E}, {0x3E, 751, 0x3E}, {0x1D, 0, 0x1C}, {0x1C, 0, 0x1C},
      {0x01, 0, 0x1C},   {0x7F, 0, 0x3E},    {0x40, 300, 0x3E},
  };
  for (const Row& r : rows) EXPECT_EQ(jaguar2::dig_next_igi(r.igi, r.total), r.next) << int(r.igi) << " " << r.total;
}

TEST(Jaguar2Dig, IgiFollowsTheFalseAlarmsEveryPeriod) {
  struct Row {
    uint16_t ofdm, cck;  // false alarms of every period
    uint8_t start;
    std::vector<uint32_t> igis;  // after each tick
  };
  const Row rows[] = {
      {600, 200, 0x36, {0x38, 0x3A, 0x3C, 0x3E, 0x3E}},
      {450, 150, 0x36, {0x37, 0x38, 0x39}},
      {200, 100, 0x36, {0x36, 0x36}},
      {80, 20, 0x22, {0x20, 0x1E, 0x1C, 0x1C}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ofdm + row.cck);
    ChipRig rig;
    sim::chip::DigKnobs k;
    k.script = {{row.ofdm, row.cck, 1000, 300}};
    rig.chip->set_dig(k);
    rig.set_igi(row.start);
    jaguar2::DigStats stats;
    jaguar2::DigLoop loop(rig.log.logger);
    loop.start([&] { jaguar2::dig_step(*rig.adapter, stats); });
    uint32_t igi = row.start;
    for (size_t i = 0; i < row.igis.size(); ++i) {
      rig.tick();
      EXPECT_EQ(rig.chip->dig_periods(), i + 1) << "one period per tick";
      EXPECT_EQ(rig.igi_a(), row.igis[i]) << i;
      EXPECT_EQ(rig.igi_b(), row.igis[i]) << i;
      const jaguar2::DigRecord r = stats.get();
      EXPECT_TRUE(r.counters_valid);
      EXPECT_EQ(r.total_false_alarms, uint32_t(row.ofdm + row.cck));
      EXPECT_EQ(r.ofdm_false_alarms, row.ofdm);
      EXPECT_EQ(r.cck_false_alarms, row.cck);
      EXPECT_EQ(r.ofdm_cca, 1000u);
      EXPECT_EQ(r.cck_cca, 300u);
      EXPECT_TRUE(r.igi_valid);
      EXPECT_EQ(r.igi, igi) << "the IGI the step found";
      igi = row.igis[i];
    }
    rig.stop(loop);
  }
}

TEST(Jaguar2Dig, AStepKeepsTheOtherBitsOfTheGainRegisters) {
  ChipRig rig;
  sim::chip::DigKnobs k;
  k.script = {{900, 0, 0, 0}};
  rig.chip->set_dig(k);
  rig.adapter->rtw_write<uint32_t>(0x0C50, 0x12345680 | 0x30);
  rig.adapter->rtw_write<uint32_t>(0x0E50, 0xABCDEF00 | 0x30);
  jaguar2::DigStats stats;
  jaguar2::dig_step(*rig.adapter, stats);
  EXPECT_EQ(rig.chip->peek(0x0C50, 4), 0x12345680u | 0x32);
  EXPECT_EQ(rig.chip->peek(0x0E50, 4), 0xABCDEF00u | 0x32);
}

TEST(Jaguar2Dig, FailedTicksAreSkippedWithAWarningEveryHundred) {
  sim::chip::Options o;
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.addr = 0x0F48;
  f.result = -1;  // LIBUSB_ERROR_IO, for good
  o.faults.registers.push_back(f);
  ChipRig rig(o);
  jaguar2::DigStats stats;
  jaguar2::DigLoop loop(rig.log.logger);
  loop.start([&] { jaguar2::dig_step(*rig.adapter, stats); });
  for (int i = 0; i < 101; ++i) rig.tick();
  rig.stop(loop);
  EXPECT_EQ(loop.failures(), 101u);
  const auto lines = rig.log.messages();
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.rfind("Jaguar2 DIG:", 0) == 0) warnings.push_back(l);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Jaguar2 DIG: tick skipped after a failed register access (rtw_read), 1 so far",
                          "Jaguar2 DIG: tick skipped after a failed register access (rtw_read), 101 so far"}));
  EXPECT_FALSE(stats.get().counters_valid);
}

TEST(Jaguar2Dig, TheGainSettlesWhereTheFalseAlarmsAreModerate) {
  ChipRig rig;
  sim::chip::DigKnobs k;
  k.model = true;
  k.at_floor = 1500;
  k.per_step = 40;
  rig.chip->set_dig(k);
  rig.set_igi(0x1C);
  jaguar2::DigStats stats;
  jaguar2::DigLoop loop(rig.log.logger);
  loop.start([&] { jaguar2::dig_step(*rig.adapter, stats); });
  std::vector<uint32_t> igis;
  for (int i = 0; i < 40; ++i) {
    rig.tick();
    igis.push_back(rig.igi_a());
  }
  rig.stop(loop);
  const uint32_t settled = igis.back();
  const uint32_t total = 1500 - 40 * (settled - 0x1C);
  EXPECT_GE(total, 250u);
  EXPECT_LE(total, 500u);
  EXPECT_EQ(igis[igis.size() - 10], settled) << "it stays";
}

TEST(Jaguar2Dig, StopEndsTheThreadWithinAPeriod) {
  ChipRig rig;
  jaguar2::DigLoop loop(rig.log.logger);
  int steps = 0;
  loop.start([&] { ++steps; });
  rig.tick();
  rig.clock.wait_for_sleepers(1);
  loop.request_stop();
  const uint64_t sleeps = rig.clock.sleeps();
  rig.clock.advance(100ms);  // the period it sleeps ends
  loop.stop();               // joins without more time
  EXPECT_EQ(rig.clock.sleeps(), sleeps) << "it left without sleeping again";
  EXPECT_EQ(steps, 1) << "no step after the stop";
}

// A transfer of five OFDM frames whose CFO tails have the given sum.
std::vector<uint8_t> cfo_transfer(std::array<int8_t, 5> tails) {
  std::vector<j2fix::RxFrame> f;
  for (int8_t t : tails) {
    j2fix::Phy phy;
    phy.power[0] = 60;
    phy.cfo = t;
    f.push_back(j2fix::ofdm(phy, 12));
  }
  return j2fix::transfer(f);
}

struct CfoRig : ChipRig {
  jaguar2::XtalCap xtal;
  jaguar2::RxPath rx{*adapter, log.logger, 2, xtal, nullptr};

  CfoRig() {
    adapter->rtw_write<uint32_t>(0x0024, 0x12345678);
    adapter->rtw_write<uint32_t>(0x0028, 0x9ABCDEF0);
    rx.set_callback([](const Packet&) {});
    rx.begin_cfo_tracking();
  }
  // A transfer every 500 ms for the given seconds.
  void receive(double seconds, const std::vector<uint8_t>& t) {
    for (int i = 0; i < int(seconds * 2); ++i) {
      clock.advance(500ms);
      rx.on_transfer(t.data(), int(t.size()));
    }
  }
  // Two seconds of frames, the tick at their end: frames at 0.4, 0.8, 1.2
  // and 1.6 s, then a CCK frame (no offset) that meets the tick, so that
  // each tick sees exactly one window's frames.
  void window(const std::vector<uint8_t>& t, int windows = 1) {
    static const auto tick = j2fix::transfer({j2fix::cck(60)});
    for (int w = 0; w < windows; ++w) {
      for (int i = 0; i < 4; ++i) {
        clock.advance(400ms);
        rx.on_transfer(t.data(), int(t.size()));
      }
      clock.advance(400ms);
      rx.on_transfer(tick.data(), int(tick.size()));
    }
  }
  int cap_in_chip() const { return int(chip->peek(0x0024, 4) >> 25) & 0x3F; }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& l : log.messages())
      if (l.rfind("Jaguar2 cfo.track: cfo~", 0) == 0) out.push_back(l);
    return out;
  }
};

const auto k48 = cfo_transfer({5, 5, 5, 5, 4});     // raw mean 4.8: CFO 12
const auto k40 = cfo_transfer({4, 4, 4, 4, 4});     // CFO 10
const auto k43 = cfo_transfer({4, 4, 4, 5, 5});     // raw 4.4: CFO 11
const auto k54 = cfo_transfer({6, 6, 5, 5, 5});     // raw 5.4: CFO 13.5
const auto kM48 = cfo_transfer({-5, -5, -5, -5, -4});  // CFO -12

TEST(Jaguar2Cfo, ASteadyOffsetStepsTheCrystalEveryTwoSeconds) {
  CfoRig rig;
  rig.window(k48, 3);
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{"Jaguar2 cfo.track: cfo~12 (raw*2.5) xtal_cap=0x21",
                                                   "Jaguar2 cfo.track: cfo~12 (raw*2.5) xtal_cap=0x22",
                                                   "Jaguar2 cfo.track: cfo~12 (raw*2.5) xtal_cap=0x23"}));
  EXPECT_EQ(rig.xtal.value.load(), 0x23);
  EXPECT_EQ(rig.chip->peek(0x0024, 4), 0x23u << 25 | (0x12345678u & 0x81FFFFFF));
  EXPECT_EQ(rig.chip->peek(0x0028, 4), 0x23u << 1 | (0x9ABCDEF0u & 0xFFFFFF81));

  // 10 ends the tracking, 11 does not start it again, above 11 does.
  rig.window(k40);
  rig.window(k43);
  EXPECT_EQ(rig.steps().size(), 3u);
  rig.window(k48);
  EXPECT_EQ(rig.steps().size(), 4u);
  EXPECT_EQ(rig.cap_in_chip(), 0x24);
}

TEST(Jaguar2Cfo, AStepThatMadeItWorseTurnsTheDirection) {
  CfoRig rig;
  rig.window(k48);  // +1 to 33
  rig.window(k54);  // 13.5 > 12 + 1: this step goes the other way
  rig.window(k54);  // 13.5, not worse than 13.5 + 1: the way stays
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{"Jaguar2 cfo.track: cfo~12 (raw*2.5) xtal_cap=0x21",
                                                   "Jaguar2 cfo.track: cfo~13 (raw*2.5) xtal_cap=0x20",
                                                   "Jaguar2 cfo.track: cfo~13 (raw*2.5) xtal_cap=0x1f"}));
}

TEST(Jaguar2Cfo, TheCapStaysInsideItsField) {
  struct Row {
    int start;
    const std::vector<uint8_t>* frames;
  };
  for (const Row row : {Row{63, &k48}, Row{0, &kM48}}) {
    CfoRig rig;
    rig.xtal.value = row.start;
    rig.window(*row.frames, 3);
    EXPECT_EQ(rig.xtal.value.load(), row.start);
    EXPECT_TRUE(rig.steps().empty());
    EXPECT_EQ(rig.chip->peek(0x0024, 4), 0x12345678u) << "nothing written";
  }
  CfoRig down;
  down.window(kM48);
  EXPECT_EQ(down.steps(), (std::vector<std::string>{"Jaguar2 cfo.track: cfo~-12 (raw*2.5) xtal_cap=0x1f"}));
}

TEST(Jaguar2Cfo, NothingBeforeTheFirstTwoSecondsAndNothingWithoutSamples) {
  CfoRig rig;
  rig.receive(1.5, k48);
  EXPECT_TRUE(rig.steps().empty());
  j2fix::RxFrame cck = j2fix::cck(60);  // CCK frames carry no offset
  const auto t = j2fix::transfer({cck});
  rig.clock.advance(600ms);
  rig.rx.on_transfer(t.data(), int(t.size()));  // the 2 s tick: samples of the first 1.5 s
  EXPECT_EQ(rig.steps().size(), 1u);
  for (int i = 0; i < 8; ++i) {
    rig.clock.advance(500ms);
    rig.rx.on_transfer(t.data(), int(t.size()));
  }
  EXPECT_EQ(rig.steps().size(), 1u);
}

TEST(Jaguar2Cfo, AnUnreadableCrystalRegisterLeavesTrackingOff) {
  sim::chip::Options o;
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.addr = 0x0028;
  f.result = -1;
  o.faults.registers.push_back(f);
  ChipRig rig(o);
  jaguar2::XtalCap xtal;
  jaguar2::RxPath rx(*rig.adapter, rig.log.logger, 2, xtal, nullptr);
  rx.begin_cfo_tracking();
  EXPECT_TRUE(rig.log.has("Jaguar2 cfo.track: AFE base read failed — disabled"));
  EXPECT_FALSE(rx.cfo().enabled);
}

}  // namespace
}  // namespace j2gain
