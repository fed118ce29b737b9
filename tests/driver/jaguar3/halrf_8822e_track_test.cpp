// RTL8822E power tracking, synthesizer re-lock, thermal reading and the
// coexistence steps on the emulated chip.

#include "tests/driver/jaguar3/halrf_8822e_rig.h"

#include <gtest/gtest.h>

#include <chrono>

namespace e8822 {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A baseline of 0xFF means the path has none: it is not tracked, and with both paths at 0xFF the
// tick does nothing at all. read_thermal() also reports this value before a context is set.
constexpr uint8_t kNone = 0xFF;
// RF 0x42 of each path through its direct window: 0x3C00 + 4 * 0x42 = 0x3D08 for path A, and the
// same offset from 0x4C00 for path B.
constexpr uint16_t kRf42[2] = {0x3D08, 0x4D08};
constexpr uint16_t kSwing[2] = {0x18A0, 0x41A0};

// Replaces the path's whole list of readings with one entry, so a later call overrides an earlier
// one, while faults() carries the other path's setting over.
void thermal(ERig& r, int path, int value) {
  r.faults([&](Jaguar3Faults& f) { f.thermal[size_t(path)] = {{0.0, value}}; });
}

// The text must match the log exactly. delta is the unsigned distance from the baseline; the
// direction shows in the sign of swing alone.
std::string swing_line(int path, int avg, int base, int delta, int swing) {
  return "Jaguar3(8822e): pwr_track path" + std::to_string(path) + " thermal=" + std::to_string(avg) +
         " base=" + std::to_string(base) + " delta=" + std::to_string(delta) + " swing=" + std::to_string(swing);
}

TEST(Halrf8822eTracking, SwingByBandAndDistance) {
  struct Row {
    const char* what;
    uint8_t base_a, base_b, channel;
    int reading_a, reading_b;
    std::vector<std::string> lines;
    int swing_a, swing_b;  // low byte of 0x18A0 / 0x41A0; -1 untouched
  };
  // The same distance of 4 gives 3 when warmer on 149 and -2 when cooler on 100, so the swing
  // depends on direction and channel as well as distance. The distance is capped: 63 - 23 = 40 is
  // logged as 29. Negative swings appear in the last two columns as their low byte, -2 as 0xFE,
  // which leaves -1 free to mean untouched.
  const Row rows[] = {
      {"a 2.4 GHz context", 30, 30, 6, 34, 34, {}, -1, -1},
      {"both baselines unprogrammed", kNone, kNone, 149, 34, 34, {}, -1, -1},
      {"warmer on 149", 30, kNone, 149, 34, 0, {swing_line(0, 34, 30, 4, 3)}, 3, -1},
      {"cooler on 100", 30, kNone, 100, 26, 0, {swing_line(0, 26, 30, 4, -2)}, 0xFE, -1},
      {"far off on 36", 23, kNone, 36, 63, 0, {swing_line(0, 63, 23, 29, 13)}, 13, -1},
      {"path B only on 64", kNone, 20, 64, 0, 30, {swing_line(1, 30, 20, 10, 6)}, -1, 6},
      {"both paths on 165", 40, 20, 165, 30, 30,
       {swing_line(0, 30, 40, 10, -4), swing_line(1, 30, 20, 10, 7)}, 0xFC, 7},
  };
  for (const Row& row : rows) {
    ERig r;
    // The low bytes start at zero and the upper ones are distinctive, so the checks below can OR
    // the swing in and also prove that the upper 24 bits survive: 0xABCDEF00 with -2 becomes
    // 0xABCDEFFE.
    r.poke(0x18A0, 0xABCDEF00);
    r.poke(0x41A0, 0x12345600);
    thermal(r, 0, row.reading_a);
    thermal(r, 1, row.reading_b);
    r.e().set_pwr_track_ctx(row.base_a, row.base_b, row.channel);
    r.mark();
    r.e().pwr_track();
    EXPECT_EQ(r.lines(), row.lines) << row.what;
    if (row.swing_a < 0 && row.swing_b < 0) {
      EXPECT_TRUE(r.trace().empty()) << row.what;
      continue;
    }
    // The meters are started once: bit 19 set, cleared, set on both paths.
    for (int p = 0; p < 2; ++p) {
      // Both meters are started even when one path alone has a baseline, so this loop does not
      // look at which path is tracked.
      std::vector<uint32_t> bit19;
      for (uint32_t w : r.writes(kRf42[p])) bit19.push_back((w >> 19) & 1);
      EXPECT_EQ(bit19, (std::vector<uint32_t>{1, 0, 1})) << row.what << " path " << p;
    }
    EXPECT_EQ(r.elapsed(), microseconds(300)) << row.what;
    EXPECT_EQ(r.reg(0x18A0), row.swing_a < 0 ? 0xABCDEF00u : 0xABCDEF00u | uint32_t(row.swing_a)) << row.what;
    EXPECT_EQ(r.reg(0x41A0), row.swing_b < 0 ? 0x12345600u : 0x12345600u | uint32_t(row.swing_b)) << row.what;
    for (int p = 0; p < 2; ++p) {
      const bool tracked = p == 0 ? row.swing_a >= 0 : row.swing_b >= 0;
      // A path without a baseline must not have its swing register read, let alone written.
      if (!tracked) {
        EXPECT_TRUE(r.at('r', kSwing[p]).empty() && r.at('w', kSwing[p]).empty()) << row.what;
      }
    }
    // A second tick arms nothing and logs an unchanged swing no more.
    r.mark();
    r.e().pwr_track();
    EXPECT_TRUE(r.writes(kRf42[0]).empty()) << row.what;
    EXPECT_TRUE(r.lines().empty()) << row.what;
  }
}

TEST(Halrf8822eTracking, TheRingAveragesAndSkipsZero) {
  ERig r;
  // Set once, outside the loop, because a new context empties the ring.
  r.e().set_pwr_track_ctx(30, kNone, 149);
  std::vector<std::string> lines;
  for (int reading : {30, 30, 0, 36, 36}) {
    thermal(r, 0, reading);
    r.mark();
    r.e().pwr_track();
    for (auto& l : r.lines()) lines.push_back(l);
  }
  // 30; 30 again (no line); 0 left out; (30+30+36)/3 = 32; 33.
  EXPECT_EQ(lines, (std::vector<std::string>{swing_line(0, 30, 30, 0, 0), swing_line(0, 32, 30, 2, 2),
                                             swing_line(0, 33, 30, 3, 3)}));
  EXPECT_EQ(A::thermal_count(r.e())[0], 4);
}

// The first reading of 30 becomes the re-lock baseline. The ring holds four readings, so the 30
// drops out on the fifth call and the average reaches 34, a drift of 4. With 33 the drift stops at
// 3 and nothing is re-locked.
TEST(Halrf8822eTracking, ReLockAfterADriftOfFour) {
  for (int warm : {34, 33}) {
    ERig r;
    r.e().set_pwr_track_ctx(30, kNone, 149);
    for (int call = 1; call <= 5; ++call) {
      thermal(r, 0, call == 1 ? 30 : warm);
      r.mark();
      r.e().pwr_track();
    }
    const std::string lck = "Jaguar3(8822e): LCK re-lock (path0 thermal avg=34 lck_base=30)";
    if (warm == 33) {
      EXPECT_FALSE(r.logged(lck));
      EXPECT_TRUE(r.writes(0x3F28).empty());
      // Path B has no thermal baseline, so its re-lock baseline keeps the unset value -1 until a
      // re-lock fills in both.
      EXPECT_EQ(A::lck_base(r.e())[1], -1);
      continue;
    }
    EXPECT_TRUE(r.logged(lck));
    // mark() ran before the fifth tick, so these are that tick's writes alone. They go through
    // path A's RF window: bit 0 of RF 0xCA is cleared and set, then bit 18 of RF 0xCC is pulsed.
    std::vector<uint32_t> ca, cc;
    for (uint32_t w : r.writes(0x3F28)) ca.push_back(w & 1);
    for (uint32_t w : r.writes(0x3F30)) cc.push_back((w >> 18) & 1);
    EXPECT_EQ(ca, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(cc, (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(r.reads(0x3F24), 1u);
    EXPECT_EQ(r.reads(0x3F38), 1u);
    EXPECT_EQ(A::lck_base(r.e())[0], 34);
    EXPECT_EQ(A::lck_base(r.e())[1], 34) << "both paths take the new baseline";
  }
}

TEST(Halrf8822eTracking, ReLockPollsGiveUpSilently) {
  ERig r;
  r.faults([](Jaguar3Faults& f) { f.lck_stuck = true; });
  r.mark();
  r.e().lck_trigger();
  // Each of the two polls gives up after 100 reads. The 200 ms and 200 flushes work out to 1 ms
  // and one flush per read.
  EXPECT_EQ(r.reads(0x3F24), 100u);
  EXPECT_EQ(r.reads(0x3F38), 100u);
  EXPECT_EQ(r.elapsed(), milliseconds(200));
  EXPECT_EQ(r.noting->flushes.size(), 200u);
  EXPECT_TRUE(r.lines().empty());
}

TEST(Halrf8822eTracking, ANewContextRestartsTheRingOnly) {
  ERig r;
  r.e().set_pwr_track_ctx(30, kNone, 149);
  thermal(r, 0, 36);
  r.e().pwr_track();
  r.mark();
  r.e().set_pwr_track_ctx(31, kNone, 149);
  EXPECT_TRUE(r.trace().empty());
  EXPECT_EQ(A::thermal_count(r.e())[0], 0);
  // The re-lock baseline and the last swing outlive the context: 36 was the first average, and 36
  // - 30 = 6 gave a swing of 5.
  EXPECT_EQ(A::lck_base(r.e())[0], 36);
  EXPECT_EQ(A::last_swing(r.e())[0], 5);
  r.e().pwr_track();
  EXPECT_EQ(r.writes(kRf42[0]).size(), 3u) << "the meters are started again";
}

TEST(Halrf8822eTracking, ReadThermal) {
  struct Row {
    const char* what;
    bool context;
    int reading;
    bool valid;
    uint8_t base;
  };
  // A zero reading makes the result false, yet the baseline is still handed out. With a context it
  // is path A's 30, not path B's 40.
  const Row rows[] = {
      {"before any context", false, 31, true, 0xFF},
      {"with a context", true, 31, true, 30},
      {"no reading", true, 0, false, 30},
  };
  for (const Row& row : rows) {
    ERig r;
    if (row.context) r.e().set_pwr_track_ctx(30, 40, 149);
    thermal(r, 0, row.reading);
    uint8_t t = 0, base = 0;
    jaguar3::Jaguar3Calibration& cal = r.e();
    EXPECT_EQ(cal.read_thermal(t, base), row.valid) << row.what;
    EXPECT_EQ(t, row.reading) << row.what;
    EXPECT_EQ(base, row.base) << row.what;
  }
}

TEST(Halrf8822eCoex, WlanOnlyInit) {
  ERig r;
  auto poke8 = [&](uint16_t a, uint8_t v) { r.transport->write8(a, v); };
  // The starting values hold the opposite of what the init must leave, or bits it must keep.
  // 0x04C6 goes from 0x20 to 0x10 under its mask, and 0x0040 keeps bit 0 while gaining bits 5 and
  // 9, giving 0x221.
  poke8(0x0790, 0xFF);
  poke8(0x04C6, 0x20);
  poke8(0x04FC, 0xFF);
  poke8(0x1C39, 0xFF);
  poke8(0x1860, 0xFF);
  r.poke(0x0040, 0x00000001);
  r.poke_coex(0x38, 0x000000FF);
  r.poke_coex(0xA0, 0x12340000);
  r.mark();
  r.e().coex_wlan_only_init();
  // len is the access width in bytes; bits outside mask are left unchecked.
  struct Check {
    uint16_t addr;
    int len;
    uint32_t mask, value;
  };
  const Check checks[] = {
      {0x0550, 1, 0x08, 0x08}, {0x0790, 1, 0xFF, 0xC5},   {0x0778, 1, 0xFF, 0x01},   {0x0040, 4, ~0u, 0x221},
      {0x04C6, 1, 0x30, 0x10}, {0x0762, 2, 0x1000, 0x1000}, {0x04FC, 1, 0xFF, 0xFC}, {0x1C32, 1, 0x40, 0x40},
      {0x1C39, 1, 0xFF, 0xEF}, {0x1C3B, 1, 0x10, 0x10},   {0x4160, 1, 0x08, 0x08},   {0x1860, 1, 0xFF, 0xF7},
      {0x1CA7, 1, 0x08, 0x08}, {0x00AA, 2, 0xFFFF, 0x8003}, {0x0073, 1, 0x04, 0x04},
  };
  for (const Check& c : checks) EXPECT_EQ(r.reg(c.addr, c.len) & c.mask, c.value) << std::hex << c.addr;
  EXPECT_EQ(r.chip->coex(0x38), 0x777Fu);
  // The upper half, 0x1234, must survive: the init changes the low 16 bits alone.
  EXPECT_EQ(r.chip->coex(0xA0), 0x1234FFFFu);
  EXPECT_EQ(r.chip->coex(0xA4) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(r.rf(1, 0x01), 0x42000u);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): coex WiFi-only init applied (antenna -> WL)"});
}

TEST(Halrf8822eCoex, Run5gAndKeepalive) {
  ERig r;
  r.poke_coex(0x38, 0xCCCC);
  r.mark();
  jaguar3::Jaguar3Calibration& cal = r.e();
  cal.coex_run_5g();
  // Bits 8-15 turn from 0xCC to 0x33 and the low byte stays.
  EXPECT_EQ(r.chip->coex(0x38), 0x33CCu);
  size_t coex_writes = 0;
  // 0xC00F0038 is the write command for coexistence register 0x38, the same word poke_coex()
  // sends; mark() keeps that earlier poke out of the count.
  for (uint32_t w : r.writes(0x1700)) coex_writes += w == 0xC00F0038;
  EXPECT_EQ(coex_writes, 4u) << "four read-modify-write cycles";
  EXPECT_EQ(r.reg(0x06C0), 0xFFFFFFFFu);
  EXPECT_EQ(r.reg(0x06C4), 0xFFFFFFFFu);
  EXPECT_EQ(r.reg(0x06C8), 0xF0FFFFFFu);
  EXPECT_EQ(r.reg(0x00AA, 2), 0x8003u);
  EXPECT_EQ(r.reg(0x0073, 1) & 0x04, 0x04u);

  // Undoes what coex_run_5g() left, so the checks below can pass only if the keepalive sets these
  // registers itself.
  r.poke_coex(0x38, 0xFFFF00FF);
  r.poke(0x00AA, 0);
  r.transport->write8(0x0073, 0);
  r.mark();
  cal.coex_keepalive();
  EXPECT_EQ(r.chip->coex(0x38), 0xFFFF777Fu);
  EXPECT_EQ(r.chip->coex(0xA0) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(r.chip->coex(0xA4) & 0xFFFF, 0xFFFFu);
  // It ends with the antenna forced to Wi-Fi.
  const auto& t = r.trace();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t.back().addr, 0x0073u);
  EXPECT_EQ(t.back().value & 0x04, 0x04u);
  EXPECT_EQ(r.reg(0x00AA, 2), 0x8003u);
}

}  // namespace
}  // namespace e8822
