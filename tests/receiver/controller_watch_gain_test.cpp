// The controller handing the gain control's decisions to the receiver.

#include "tests/receiver/controller_support.h"

#include <cmath>
#include <cstring>
#include <random>

namespace zk::test {
namespace {

using Access = RadioTestAccess;

// A bank of FM-like samples on a circle of the given radius, with path A
// squared off at the converter's rails.
Radio::Bank scene_bank(double radius, std::mt19937& rng) {
  // The 8192 samples take one 8-byte word each.
  std::uniform_real_distribution<double> phase(0, 2 * M_PI);
  Radio::Bank bank;
  bank.bytes.resize(8192 * 8);
  for (size_t k = 0; k < 8192; ++k) {
    const double p = phase(rng);
    // Clamping has to come before the 12-bit mask: 4000 is held at 2047, whereas masking it
    // directly would give 0xFA0, which reads back as -96.
    auto rail = [](double x) { return static_cast<int>(std::lround(std::clamp(x, -2048.0, 2047.0))); };
    const uint64_t i = static_cast<uint64_t>(rail(radius * std::cos(p))) & 0xFFF;
    const uint64_t q = static_cast<uint64_t>(rail(radius * std::sin(p))) & 0xFFF;
    const uint64_t word = i | (q << 12);
    std::memcpy(bank.bytes.data() + 8 * k, &word, 8);
  }
  return bank;
}

class WatchGainTest : public ControllerTest {};

TEST_F(WatchGainTest, ClippingBacksTheReceiverOffAndRoomBringsItBack) {
  Radio radio;
  radio.open(-1);
  radio.gain.watch_started(5.8e9);
  std::mt19937 rng(7);
  int64_t t = 1000;
  // Each bank moves the clock on by 25, so from t = 1000 the first loop feeds at most 80 banks;
  // the assertion after it tells a decision from a timeout.
  auto feed = [&](double radius) {
    const Radio::Bank bank = scene_bank(radius, rng);
    Access::unpack_a(radio, bank);
    Access::watch_gain(radio, bank, t);
    t += 25;
  };
  while (!radio.gain.backed_off && t < 3000) feed(4000);
  ASSERT_TRUE(radio.gain.backed_off);
  EXPECT_EQ(last_set().gain_db, 0);
  const std::vector<std::string> down = log().starting("radio: gain to ");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].rfind("radio: gain to 0 dB: the stream is clipped (shape -0.", 0), 0u) << down[0];

  // 25 dB down is a radius of about 225. Even with 15 dB of gain put back it would be about 1265,
  // still inside the rails.
  const double quieter = 4000 / std::pow(10.0, 25 / 20.0);
  while (radio.gain.backed_off && t < 6000) feed(quieter);
  ASSERT_FALSE(radio.gain.backed_off);
  EXPECT_EQ(last_set().gain_db, 15);
  // The log was not cleared, so the back-off line is still entry 0.
  const std::vector<std::string> up = log().starting("radio: gain to ");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].rfind("radio: gain to 15 dB: the stream has room again (shape ", 0), 0u) << up[1];
}

TEST_F(WatchGainTest, HdzeroGainSteps) {
  struct Case {
    double hdz_db;
    double level;
    double gain;  // after the reading
  };
  // From 12 dB a level of 84 adds 5 and 0 adds 6; from 30 dB, 1000 takes off 16 and 5000 takes off
  // 18. At 12 dB the 1000 stops at 0 instead of -4, while 85 and 260 change nothing.
  for (Case c : {Case{12, 84, 17}, Case{12, 0, 18}, Case{30, 1000, 14}, Case{30, 5000, 12}, Case{12, 1000, 0},
                 Case{12, 85, 12}, Case{12, 260, 12}}) {
    Radio radio;
    radio.open(-1);
    radio.gain.max_db = 49.4;
    radio.gain.hdz_db = c.hdz_db;
    radio.gain.hdz_mode = true;
    radio.gain.for_tune(true);
    // Opening the radio makes a control call of its own, so the later check is relative to this
    // count.
    const size_t calls = control().calls().size();
    log().clear();
    Access::hdz_gain(radio, c.level);
    EXPECT_EQ(radio.gain.hdz_db, c.gain) << c.hdz_db << " at " << c.level;
    const bool changed = c.gain != c.hdz_db;
    EXPECT_EQ(control().calls().size(), calls + (changed ? 1 : 0));
    if (changed) {
      EXPECT_EQ(last_set().gain_db, c.gain);
      EXPECT_EQ(log().starting("radio: HDZero gain ").size(), 1u);
    }
  }
}

TEST_F(WatchGainTest, HdzeroGainLogsAndSkipsTheReadingAfterAChange) {
  Radio radio;
  radio.open(-1);
  radio.gain.max_db = 49.4;
  radio.gain.hdz_db = 12;
  radio.gain.hdz_mode = true;
  radio.gain.for_tune(true);
  Access::hdz_gain(radio, 84);
  EXPECT_EQ(log().count("radio: HDZero gain 12 -> 17 dB (level 84)"), 1u);
  Access::hdz_gain(radio, 1000);  // still saw the old gain
  EXPECT_EQ(radio.gain.hdz_db, 17);
  // The skip covers one reading: the same level now counts and takes 16 off 17.
  Access::hdz_gain(radio, 1000);
  EXPECT_EQ(radio.gain.hdz_db, 1);
}

TEST_F(WatchGainTest, HdzeroGainLeavesAManualGainAndOtherModesAlone) {
  Radio radio;
  radio.open(-1);
  radio.gain.hdz_db = 12;
  radio.gain.max_db = 49.4;
  Access::hdz_gain(radio, 10);  // not in HDZero mode
  EXPECT_EQ(radio.gain.hdz_db, 12);
  radio.gain.hdz_mode = true;
  radio.gain.setting_db = 20;
  Access::hdz_gain(radio, 10);
  EXPECT_EQ(radio.gain.hdz_db, 12);
  EXPECT_EQ(control().calls().size(), 1u);  // the open only
}

}  // namespace
}  // namespace zk::test
