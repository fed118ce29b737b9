// RTL8822C power tracking with its synthesizer re-lock, the thermal
// read-out, and the coexistence steps, on the emulated chip; the tracking
// step over every pair of meter readings on a register file.

#include "tests/driver/jaguar3/halrf_8822c_rig.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace j3test {
namespace {

// Runs power tracking, the thermal read-out and the coexistence steps, and judges them by the
// registers they leave, their log lines and the order of their register accesses. The calibration
// object keeps its baselines and its re-lock reference from call to call, so the order of calls
// matters: a first reading becomes the baseline, and later readings are measured against it. Where
// accesses or log lines are counted, mark() comes after the set-up so that the set-up's own do not
// count. The sweep over 64 by 64 readings runs on a plain register file in place of the emulated
// chip.
constexpr const char* kLck = "Jaguar3: LCK (synth re-lock) done";

// The meters of both paths read these from now on (0: no reading).
void set_thermal(CalRig& r, int a, int b) {
  // The faults in force are read back and only the two thermal lists replaced, so a fault given
  // through the options, such as lck_stuck, survives a change of reading.
  auto f = r.chip->jaguar3_faults();
  f.thermal[0] = {{0, a}};
  f.thermal[1] = {{0, b}};
  r.chip->set_jaguar3_faults(f);
}

// RF accesses of the re-lock's registers, in order: (path, register,
// value) for writes, value ~0 for reads.
struct RfAccess {
  int path;
  uint8_t reg;
  // A write is cut to 20 bits, so ~0 can't be mistaken for a written value.
  uint32_t value;
  bool operator==(RfAccess const&) const = default;
};
// A window spans 0x400 bytes, four to an RF register: address 0x3EEC is path 0, register (0x3EEC -
// 0x3C00) / 4 = 0xBB. Accesses to other RF registers, the meter's 0x42 among them, drop out, so an
// empty result means that no re-lock ran.
std::vector<RfAccess> lck_accesses(CalRig const& r) {
  std::vector<RfAccess> out;
  for (auto const& a : r.trace()) {
    for (int p = 0; p < 2; ++p) {
      const uint32_t base = p ? 0x4C00 : 0x3C00;
      if (a.addr < base || a.addr >= base + 0x400) continue;
      const uint8_t reg = uint8_t((a.addr - base) / 4);
      if (reg != 0xBB && reg != 0xB0 && reg != 0xCA && reg != 0xC9 && reg != 0xCC) continue;
      out.push_back({p, reg, a.op == 'w' ? a.value & 0xFFFFF : ~0u});
    }
  }
  return out;
}

// Each row gets a fresh rig and two tracking calls: the first takes the baselines, the second is
// the step under test.
TEST(Halrf8822cTrack, StepsAfterAFirstCall) {
  using std::chrono::milliseconds;
  struct Row {
    const char* what;
    int first_a, first_b;  // the first call's readings
    int a, b;              // the second's
    bool lck_stuck;
    int lcks;                 // re-locks in the second call
    int swing_a;              // 0x18A0 bits 0-6 after it, signed
    int swing_b;              // 0x41A0 bits 0-6, or -100: not written in the second call
    int base_a, base_b, lck;  // afterwards
  };
  // The distance from the baseline picks the table entry. A at 27 is 3 below 30 and gives -n5a[3]
  // = -4; A at 63 is 33 above, cut to index 29, and gives p5a[29] = 30. The rows 7 and 8 warmer
  // hold the re-lock threshold from both sides. A re-lock moves its own reference, 30 to 38, but
  // not the baseline, which stays 30.
  const Row rows[] = {
      {"the first call itself: both at their baselines", 30, 28, 30, 28, false, 0, 0, 0, 30, 28, 30},
      {"A 8 warmer than the reference: one re-lock", 30, 28, 38, 28, false, 1, 8, 0, 30, 28, 38},
      {"A 7 warmer: no re-lock", 30, 28, 37, 28, false, 0, 7, 0, 30, 28, 30},
      {"A 3 cooler", 30, 28, 27, 28, false, 0, -4, 0, 30, 28, 30},
      {"B warmer and cooler", 30, 28, 30, 31, false, 0, 0, 3, 30, 28, 30},
      {"B 20 cooler", 30, 28, 30, 8, false, 0, 0, -22, 30, 28, 30},
      {"A 33 warmer, B no reading", 30, 28, 63, 0, false, 1, 30, -100, 30, 28, 63},
      {"a first A of 0 sets nothing; 30 then does", 0, 28, 30, 28, false, 0, 0, 0, 30, 28, 30},
      {"a re-lock that never locks", 30, 28, 40, 28, true, 1, 10, 0, 30, 28, 40},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    sim::chip::Options o;
    o.faults.j3.lck_stuck = row.lck_stuck;
    CalRig r(o);
    // The low seven bits start as 0x55, so a swing of 0 can be told from no write at all; the bits
    // above them must come through unchanged.
    r.write(0x18A0, 0x12345655);
    r.write(0x41A0, 0x9ABCDE55);
    set_thermal(r, row.first_a, row.first_b);
    r.cal.pwr_track();
    // A first reading is its own baseline: step 0.
    if (row.first_a != 0) {
      EXPECT_EQ(r.reg(0x18A0) & 0x7F, 0u);
    }
    if (row.first_b != 0) {
      EXPECT_EQ(r.reg(0x41A0) & 0x7F, 0u);
    }
    if (row.first_a == 0) {
      // -1 stands for "not taken yet"; a reading of 0 must not become a baseline, or every later
      // step would be measured from 0.
      EXPECT_EQ(CalAccess::thermal_base_a(r.cal), -1);
      EXPECT_EQ(CalAccess::lck_thermal(r.cal), -1);
      EXPECT_EQ(r.reg(0x18A0), 0x12345655u) << "no swing from no reading";
    }
    set_thermal(r, row.a, row.b);
    r.mark();
    const uint64_t transfers = r.transport->ctrl_xfers();
    r.cal.pwr_track();
    EXPECT_EQ(r.lines_with(kLck).size(), size_t(row.lcks));
    // The re-lock's line is the only one allowed, and it appears even when the lock never comes.
    EXPECT_EQ(r.lines().size(), size_t(row.lcks));
    // The swing is stored as seven-bit two's complement: -4 becomes 0x7C, and the register ends as
    // 0x1234567C.
    EXPECT_EQ(r.reg(0x18A0), (0x12345655u & ~0x7Fu) | (uint32_t(row.swing_a) & 0x7F));
    if (row.swing_b == -100) {
      // The first call did write this register; mark() has since put that write out of the count.
      EXPECT_TRUE(r.writes_to(0x41A0).empty());
    } else {
      EXPECT_EQ(r.reg(0x41A0), (0x9ABCDE55u & ~0x7Fu) | (uint32_t(row.swing_b) & 0x7F));
    }
    EXPECT_EQ(CalAccess::thermal_base_a(r.cal), row.base_a);
    EXPECT_EQ(CalAccess::thermal_base_b(r.cal), row.base_b);
    EXPECT_EQ(CalAccess::lck_thermal(r.cal), row.lck);
    if (row.lcks == 0) {
      EXPECT_TRUE(lck_accesses(r).empty());
      EXPECT_EQ(r.transport->ctrl_xfers() - transfers, 18u) << "a tracking step without a re-lock";
      continue;
    }
    // Each RF write reads its register first; the lock is polled between
    // the 0xC9 write and the 0xB0 one, 1 ms apart.
    auto write = [](int p, uint8_t reg, uint32_t v) {
      // The leading read is part of the pattern because a masked RF write merges into the value it
      // finds.
      return std::vector<RfAccess>{{p, reg, ~0u}, {p, reg, v}};
    };
    std::vector<RfAccess> want;
    for (auto const& part : {write(0, 0xBB, 0x80010), write(0, 0xB0, 0x1F0FA), write(0, 0xCA, 0x80000),
                             write(0, 0xC9, 0x80001)})
      want.insert(want.end(), part.begin(), part.end());
    // A lock that is there at once costs one poll of 0xCA. One that never comes costs the full
    // 100, after which the sequence carries on with the same writes.
    want.insert(want.end(), row.lck_stuck ? 100 : 1, RfAccess{0, 0xCA, ~0u});
    for (auto const& part : {write(0, 0xB0, 0x1F0F8), write(1, 0xBB, 0x80010), write(0, 0xCC, 0x0F000),
                             write(0, 0xCC, 0x4F000), write(0, 0xCC, 0x0F000)})
      want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(lck_accesses(r), want);
    // 0xB0 is written twice, before and after the polling, so back() picks the later write; the
    // gap from 0xC9 is then the polling time alone, 100 polls of 1 ms when stuck.
    const auto c9 = r.writes_to(rf_window(0, 0xC9)).front().second.at;
    const auto b0 = r.writes_to(rf_window(0, 0xB0)).back().second.at;
    EXPECT_EQ(b0 - c9, row.lck_stuck ? milliseconds(100) : milliseconds(0));
  }
}

// One calibration object serves all three steps, so the baseline of 25 taken in the second is
// still the one reported in the third, where the meter reads 27.
TEST(Halrf8822cTrack, ThermalReadOut) {
  CalRig r;
  struct Step {
    int reading;
    bool valid;
    uint8_t thermal, base;  // as delivered
  };
  // The outputs are preset as the radio presets them: 0 and 0xFF.
  for (Step const s : {Step{0, false, 0, 0xFF}, Step{25, true, 25, 25}, Step{27, true, 27, 25}}) {
    SCOPED_TRACE(s.reading);
    set_thermal(r, s.reading, 20);
    uint8_t thermal = 0, base = 0xFF;
    EXPECT_EQ(r.cal.read_thermal(thermal, base), s.valid);
    EXPECT_EQ(thermal, s.thermal);
    EXPECT_EQ(base, s.base);
  }
  // Tracking starts from the baseline the read-out took.
  set_thermal(r, 27, 20);
  // This is the first tracking call, yet it steps by 27 - 25 = 2 rather than taking 27 as a new
  // baseline.
  r.cal.pwr_track();
  EXPECT_EQ(r.reg(0x18A0) & 0x7F, uint32_t(jaguar3::Halrf8822c::p5a[2]));
  EXPECT_EQ(CalAccess::thermal_base_a(r.cal), 25);
}

// Every pair of 6-bit readings against fixed baselines: the swing comes
// from the tables, never from outside them.
TEST(Halrf8822cTrack, EveryReadingStaysInsideTheTables) {
  testing_driver::LogCapture log;
  auto t = std::make_shared<test::MemTransport>();
  quarnell::DeviceConfig config;
  RtlAdapter adapter(t, log.logger, config);
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  Cal cal(adapter, log.logger);
  int reading[2] = {30, 28};
  t->on_read = [&](uint16_t a, int) -> std::optional<uint32_t> {
    // The reading sits from bit 1 up in RF 0x42, hence the shift.
    if (a == rf_window(0, 0x42)) return uint32_t(reading[0]) << 1;
    if (a == rf_window(1, 0x42)) return uint32_t(reading[1]) << 1;
    return std::nullopt;
  };
  // This call fixes the baselines at 30 and 28 for the whole sweep; the checks after the loops
  // confirm that no later reading moved them.
  cal.pwr_track();
  using H = jaguar3::Halrf8822c;
  auto swing = [](int v, int base, auto const& warmer, auto const& cooler) {
    // The index is cut to 29, the last real entry. For A at 63 that gives p5a[29] = 30 and a
    // register of 0xFFFFFF9E; for A at 1, -n5a[29] = -33, or 0x5F in seven bits, and 0xFFFFFFDF.
    const size_t d = size_t(std::min(std::abs(v - base), 29));
    return uint32_t(v > base ? warmer[d] : -cooler[d]) & 0x7F;
  };
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      reading[0] = a;
      reading[1] = b;
      // Refilled for each pair, since a reading of 0 must leave the register alone and the
      // previous pair's swing would otherwise still stand there.
      t->poke(0x18A0, 0xFFFFFFFF, 4);
      t->poke(0x41A0, 0xFFFFFFFF, 4);
      cal.pwr_track();
      ASSERT_EQ(t->peek(0x18A0, 4), a == 0 ? 0xFFFFFFFFu : 0xFFFFFF80u | swing(a, 30, H::p5a, H::n5a)) << a;
      ASSERT_EQ(t->peek(0x41A0, 4), b == 0 ? 0xFFFFFFFFu : 0xFFFFFF80u | swing(b, 28, H::p5b, H::n5b)) << b;
    }
  }
  EXPECT_EQ(CalAccess::thermal_base_a(cal), 30);
  EXPECT_EQ(CalAccess::thermal_base_b(cal), 28);
}

TEST(Halrf8822cTrack, SwingTables) {
  using H = jaguar3::Halrf8822c;
  // Spot checks against the tables as the chip's board data gives them,
  // and the padding that is never read.
  EXPECT_EQ(H::p5a[8], 8);
  EXPECT_EQ(H::p5a[19], 20);
  EXPECT_EQ(H::p5a[29], 30);
  EXPECT_EQ(H::n5a[3], 4);
  EXPECT_EQ(H::n5a[29], 33);
  EXPECT_EQ(H::p5b[11], 10);
  EXPECT_EQ(H::p5b[29], 27);
  EXPECT_EQ(H::n5b[16], 18);
  EXPECT_EQ(H::n5b[29], 32);
  for (auto const* t : {&H::p5a, &H::n5a, &H::p5b, &H::n5b}) {
    EXPECT_EQ(sizeof(*t), 32u);
    EXPECT_EQ((*t)[30], 0);
    EXPECT_EQ((*t)[31], 0);
    // The steps never shrink with distance. The loop stops before index 30 because the padding is
    // 0, below the last entry.
    for (size_t d = 1; d < 30; ++d) EXPECT_GE((*t)[d], (*t)[d - 1]) << d;
  }
}

// A calibration that notes when its antenna step is called through the
// interface.
class Spy final : public jaguar3::Halrf8822c {
 public:
  using Halrf8822c::Halrf8822c;
  // Counts the calls and still runs the real step, so the register checks hold as they would
  // without the spy.
  int forced = 0;
  void force_wl_antenna() override {
    ++forced;
    Halrf8822c::force_wl_antenna();
  }
};

TEST(Halrf8822cCoex, WlanOnlyInit) {
  CalRig r;
  // Bits the set-up must set start clear and bits it must clear start set, with neighbours that
  // must survive: 0x0040 goes from 0x80000001 to 0x80000221, gaining bits 5 and 9 and keeping bits
  // 0 and 31.
  r.write(0x0550, 0x00, 1);
  r.write(0x0790, 0xFF, 1);
  r.write(0x0040, 0x80000001);
  r.write(0x04C6, 0x20, 1);
  r.write(0x0762, 0x0001, 2);
  r.write(0x04FC, 0xFF, 1);
  r.write(0x1C32, 0x00, 1);
  r.write(0x1C39, 0xFF, 1);
  r.write(0x1C3B, 0x00, 1);
  r.write(0x4160, 0x00, 1);
  r.write(0x1860, 0xFF, 1);
  r.write(0x1CA7, 0x00, 1);
  r.write(0x0073, 0x00, 1);
  r.coex_set(0x38, 0x123456FF);
  r.coex_set(0xA0, 0xABCD0000);
  r.coex_set(0xA4, 0x00001234);
  Spy spy(*r.adapter, r.log.logger);
  // Calling through the base interface shows that the override is reached by virtual dispatch.
  jaguar3::Jaguar3Calibration& cal = spy;
  r.mark();
  cal.coex_wlan_only_init();
  struct Reg {
    uint16_t addr;
    int len;
    uint32_t want;
  };
  const Reg regs[] = {
      {0x0550, 1, 0x08}, {0x0790, 1, 0xC5}, {0x0778, 1, 0x01}, {0x0040, 4, 0x80000221},
      {0x04C6, 1, 0x10}, {0x0762, 2, 0x1001}, {0x04FC, 1, 0xFC}, {0x1C32, 1, 0x40},
      {0x1C39, 1, 0xEF}, {0x1C3B, 1, 0x10}, {0x4160, 1, 0x08}, {0x1860, 1, 0xF7},
      {0x1CA7, 1, 0x08}, {0x00AA, 2, 0x8003}, {0x0073, 1, 0x04},
  };
  for (Reg const& g : regs) EXPECT_EQ(r.reg(g.addr, g.len), g.want) << std::hex << g.addr;
  // From 0x123456FF the upper half and the low seven bits stay, bits 8-15 become 0x77 and bit 7
  // drops.
  EXPECT_EQ(r.coex(0x38), 0x1234777Fu) << "bit 7 clear, WL granted";
  EXPECT_EQ(r.coex(0xA0), 0xABCDFFFFu);
  EXPECT_EQ(r.coex(0xA4), 0x0000FFFFu);
  EXPECT_EQ(r.rf(1, 0x01), 0x42000u);
  EXPECT_EQ(spy.forced, 1);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3: coex WiFi-only init applied (antenna locked to WL)"});
}

TEST(Halrf8822cCoex, KeepaliveAnd5GHzStep) {
  CalRig r;
  Spy spy(*r.adapter, r.log.logger);
  jaguar3::Jaguar3Calibration& cal = spy;
  r.coex_set(0x38, 0x0000C0FF);
  r.coex_set(0xA0, 0x11110000);
  r.mark();
  cal.coex_keepalive();
  EXPECT_EQ(spy.forced, 1) << "the antenna step through the interface";
  EXPECT_EQ(r.coex(0x38), 0x0000777Fu);
  EXPECT_EQ(r.coex(0xA0), 0x1111FFFFu);
  EXPECT_EQ(r.reg(0x00AA, 2), 0x8003u);
  EXPECT_TRUE(r.lines().empty());

  r.coex_set(0x38, 0xFFFFFFFF);
  r.write(0x0073, 0x00, 1);
  r.mark();
  cal.coex_run_5g();
  EXPECT_EQ(r.coex(0x38), 0xFFFF33FFu) << "bits 14-15 and 10-11 clear, 12-13 and 8-9 set";
  size_t reads = 0, writes = 0;
  // Read and write commands both go out as writes to 0x1700 and differ in the top byte, 0x80 or
  // 0xC0. Four of each means one read-modify-write for each of the four two-bit fields.
  for (auto const& [i, a] : r.writes_to(0x1700)) {
    reads += a.value == 0x800F0038;
    writes += a.value == 0xC00F0038;
  }
  EXPECT_EQ(reads, 4u);
  EXPECT_EQ(writes, 4u);
  EXPECT_EQ(r.reg(0x0073, 1), 0x04u);
  EXPECT_EQ(r.reg(0x06C0), 0xFFFFFFFFu);
  EXPECT_EQ(r.reg(0x06C4), 0xFFFFFFFFu);
  EXPECT_EQ(r.reg(0x06C8), 0xF0FFFFFFu);
  EXPECT_EQ(r.reg(0x00AA, 2), 0x8003u);
  // Still 1 from the keepalive: the 5 GHz step does not go through the antenna step.
  EXPECT_EQ(spy.forced, 1);
}

}  // namespace
}  // namespace j3test
