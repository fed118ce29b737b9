// The sampler's inline helpers and records, as the controller and both
// sampler implementations rely on them.

#include "sampler/receiver.h"
#include "sampler/settings_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// 5769 MHz lies 153.8 steps of 5 MHz above 5000, which rounds to channel 154. Its lower 20 MHz
// half is centred two channels down, at 152. The tuned centre is 5770 MHz, 1 MHz off the wanted
// frequency.
TEST(ChannelFor, FiveGigahertzFortyMegahertzChannel) {
  const int channel = wsdr::channel_for(5'769'000'000.0, 40);
  EXPECT_EQ(channel, 154);
  const wsdr::PrimaryChannel primary = wsdr::primary_for(channel, 40);
  EXPECT_EQ(primary.channel, 152);
  EXPECT_EQ(primary.offset, 1);
  EXPECT_EQ(wsdr::centre_of(channel).mhz, 5770);
  EXPECT_DOUBLE_EQ(wsdr::centre_of(channel).hz, 5'770'000'000.0);
}

// Up to 3700 MHz the 2.4 GHz grid applies, above it (f - 5000) / 5. The limits 16 and 233 move
// inwards by 2 channels at 40 MHz and by 6 at 80, so that the outermost 20 MHz parts stay within
// the same range.
TEST(ChannelFor, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double mhz;
    int width;
    int channel;
  } cases[] = {
      {2484, 20, 14},   // channel 14 sits apart from the 5 MHz grid
      {2480, 20, 14},   // nearer 2484 than channel 13's 2472
      {2470, 20, 13},
      {2412, 20, 1},
      {2390, 20, 1},    // below the band: limited to channel 1
      {3699, 20, 14},   // 2.4 GHz rule up to 3700 MHz; far above 13 the nearer is 14
      {5180, 20, 36},
      {5182.4, 20, 36},
      {5183, 20, 37},   // round half and above goes up
      {5000, 20, 16},   // limits depend on the width
      {5000, 40, 18},
      {5000, 80, 22},
      {6300, 20, 233},
      {6300, 40, 231},
      {6300, 80, 227},
      {nan, 20, 16},    // a non-number never reaches an integer conversion
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wsdr::channel_for(c.mhz * 1e6, c.width), c.channel) << c.mhz << " MHz at " << c.width;
  }
}

// Channels 1 to 13 follow 2407 + 5n, 14 has its own centre, and the higher ones follow 5000 + 5n,
// so 154 gives 5770.
TEST(CentreOf, Table) {
  struct Case {
    int channel;
    int mhz;
  } cases[] = {{1, 2412}, {13, 2472}, {14, 2484}, {36, 5180}, {154, 5770}, {177, 5885}};
  for (const Case& c : cases) {
    EXPECT_EQ(wsdr::centre_of(c.channel).mhz, c.mhz) << c.channel;
    EXPECT_DOUBLE_EQ(wsdr::centre_of(c.channel).hz, c.mhz * 1e6) << c.channel;
  }
}

// At 40 MHz the primary lies 2 below the centre with offset 1. Where that is no channel, as with
// centre 2, it lies 2 above with offset 2. At 80 MHz offsets 1, 2 and 3 stand for 6 below, 2 below
// and 2 above: 155 gives 149, centre 6 gives 4, centre 2 gives 4.
TEST(PrimaryFor, Table) {
  struct Case {
    int channel, width, primary, offset;
  } cases[] = {
      {36, 20, 36, 0},  {1, 20, 1, 0},   {154, 40, 152, 1}, {38, 40, 36, 1}, {3, 40, 1, 1},
      {2, 40, 4, 2},    {155, 80, 149, 1}, {7, 80, 1, 1},   {6, 80, 4, 2},   {3, 80, 1, 2},
      {2, 80, 4, 3},
  };
  for (const Case& c : cases) {
    const wsdr::PrimaryChannel p = wsdr::primary_for(c.channel, c.width);
    EXPECT_EQ(p.channel, c.primary) << c.channel << " at " << c.width;
    EXPECT_EQ(p.offset, c.offset) << c.channel << " at " << c.width;
  }
}

// The index is 80 less the gain in steps, held between 28 and 80. A step is 0.95 dB, or 1 dB on
// jaguar3: 30 dB is 31.6 steps, rounded to 32, so 48, against 50 on jaguar3. Not-a-number counts
// as no gain, and the infinities end at the limits.
TEST(IgiFor, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double gain_db;
    bool jaguar3;
    int igi;
  } cases[] = {
      {0, false, 80},  {30, false, 48}, {49.4, false, 28}, {100, false, 28}, {15, false, 64},
      {-3, false, 80}, {nan, false, 80}, {inf, false, 28}, {-inf, false, 80},
      {30, true, 50},  {52, true, 28},   {0.5, true, 79},  // 0.5 rounds away from zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wsdr::igi_for(c.gain_db, c.jaguar3), c.igi) << c.gain_db << (c.jaguar3 ? " jaguar3" : "");
  }
}

// The names are matched by enum value, so reordering the states breaks this. Values outside the
// range must give a text as well, not an access past a table.
TEST(RxStateName, EveryStateAndUnknown) {
  const char* names[] = {"closed", "opening", "starting", "streaming", "lost", "error"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(wsdr::rx_state_name(static_cast<wsdr::RxState>(i)), names[i]);
  EXPECT_STREQ(wsdr::rx_state_name(static_cast<wsdr::RxState>(6)), "?");
  EXPECT_STREQ(wsdr::rx_state_name(static_cast<wsdr::RxState>(-1)), "?");
}

TEST(Hex32, EightLowerCaseDigits) {
  EXPECT_EQ(wsdr::hex32(0xF0), "0x000000f0");
  EXPECT_EQ(wsdr::hex32(0xDEADBEEF), "0xdeadbeef");
  EXPECT_EQ(wsdr::hex32(0), "0x00000000");
}

TEST(UsbAliases, TheThreeAdaptersThatStandForTheRtl8812bu) {
  // The loop indexes three entries, so a table of another size has to stop the test here.
  ASSERT_EQ(wsdr::kUsbAliases.size(), 3u);
  const uint16_t products[] = {0x0138, 0x0115, 0x012D};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wsdr::kUsbAliases[i].vendor, 0x2357);
    EXPECT_EQ(wsdr::kUsbAliases[i].product, products[i]);
    EXPECT_EQ(wsdr::kUsbAliases[i].chip_product, 0xB812);
  }
}

TEST(Errors, OpenErrorCarriesCodeAndTextAndCatchesAsRuntimeError) {
  try {
    throw wsdr::OpenError(2, "claim failed (adapter busy?)");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "claim failed (adapter busy?)");
    // Catching by reference keeps the thrown type, so a handler for runtime_error can still get at
    // the code.
    const auto* open_error = dynamic_cast<const wsdr::OpenError*>(&e);
    ASSERT_NE(open_error, nullptr);
    EXPECT_EQ(open_error->code(), 2);
  }
  static_assert(std::is_base_of_v<std::runtime_error, wsdr::UsbError>);
}

// A sweep index of -1 means no sweep step, and a gain of -1 means that the bank makes no statement
// about its gain.
TEST(Records, DefaultsBeforeAnyOpen) {
  const wsdr::RxSettings s;
  EXPECT_EQ(s.freq_hz, 5'180'000'000.0);
  EXPECT_EQ(s.rate_sel, 5);
  EXPECT_TRUE(s.allow_40mhz);
  EXPECT_EQ(s.gain_db, 30);
  const wsdr::RxStatus st;
  EXPECT_EQ(st.state, wsdr::RxState::closed);
  EXPECT_EQ(st.width_mhz, 20);
  EXPECT_EQ(st.sweep_index, -1);
  const wsdr::BankMeta meta;
  EXPECT_EQ(meta.sweep_index, -1);
  EXPECT_EQ(meta.gain_db, -1);
}

}  // namespace

namespace {

// Leading blanks and one sign are accepted and reading ends at the first other character, so "+7x"
// is 7 and "1 2" is 1. Text without digits gives 0. Numbers too large for an int stop at its
// limits, where plain atoi has no defined result.
TEST(EnvInt, AtoisFormSaturating) {
  struct Case {
    const char* text;
    int value;
  };
  for (Case c : {Case{"10", 10}, Case{"  -3", -3}, Case{"+7x", 7}, Case{"abc", 0}, Case{"", 0}, Case{"-", 0},
                 Case{"99999999999999999999", 2147483647}, Case{"-99999999999999999999", -2147483647 - 1},
                 Case{"2147483648", 2147483647}, Case{"-2147483648", -2147483647 - 1}, Case{"1 2", 1}}) {
    EXPECT_EQ(wsdr::env_int(c.text), c.value) << "\"" << c.text << "\"";
  }
  // getenv returns null for a variable that isn't set, so its result can be passed on directly.
  EXPECT_EQ(wsdr::env_int(nullptr), 0);
}

}  // namespace
