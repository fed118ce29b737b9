#include "receiver/scan/pilots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/scan/channels.h"
#include "receiver/scan/video_check.h"

namespace zk {
namespace {

TEST(NearestChannel, FirstMetAndMoreThanAHundredthInside) {
  struct Case {
    double mhz, tolerance;
    char const* name;  // nullptr: none
  };
  const Case cases[] = {
      {5880, 6, "R7"},    // F8 is as near and comes later
      {5865.5, 6, "A1"},  // B8 is as far and comes later
      {5866, 6, "B8"},    // 0 MHz beats A1's 1 MHz
      {5862, 6, "F7"},    // 2 MHz against A1's 3 MHz
      {5664, 6, "E3"},    // R1 at exactly 6 MHz is not accepted
      {5600, 6, nullptr},
      {5436, 6, "L3"},
      {5658, 0.01, nullptr},
      {5658, 0.011, "R1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.mhz);
    FpvChannel const* ch = nearest_channel(c.mhz, c.tolerance);
    if (!c.name) {
      EXPECT_EQ(ch, nullptr);
    } else {
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(ch->name, c.name);
    }
  }
}

TEST(Channels, Tables) {
  ASSERT_EQ(fpv_channels().size(), 48u);
  EXPECT_EQ(fpv_channels()[0].name, "A1");
  EXPECT_EQ(fpv_channels()[0].mhz, 5865);
  EXPECT_EQ(fpv_channels()[47].name, "L8");
  EXPECT_EQ(fpv_channels()[47].mhz, 5621);
  EXPECT_EQ(&fpv_channels(), &fpv_channels());
  ASSERT_EQ(kHdzChannels.size(), 20u);
  EXPECT_STREQ(kHdzChannels[10].name, "E1");
  EXPECT_EQ(kHdzChannels[10].hz, 5705e6);
  EXPECT_EQ(kHdzChannels[19].hz, 5917e6);
}

Pilot analog(double mhz, float snr, int64_t t = 1) {
  Pilot p;
  p.mhz = mhz;
  p.kind = Kind::analog;
  p.snr = snr;
  p.std = "PAL";
  p.t_ms = t;
  return p;
}

Pilot hdzero(double mhz, float snr) {
  Pilot p = analog(mhz, snr);
  p.kind = Kind::hdzero;
  p.std = "HDZero";
  return p;
}

std::vector<double> mhz_of(Pilots const& p) {
  std::vector<double> out;
  for (auto const& x : p.list) out.push_back(x.mhz);
  return out;
}

TEST(Pilots, MergeReplacesOrRefreshes) {
  struct Case {
    float new_snr;
    double mhz;
    float snr;
    int64_t t;
  };
  for (auto c : {Case{18, 5802, 18, 2}, Case{17, 5802, 17, 2}, Case{16, 5800, 20, 2}}) {
    SCOPED_TRACE(c.new_snr);
    Pilots p;
    p.add({analog(5800, 20, 1)}, 0);
    p.add({analog(5802, c.new_snr, 2)}, 0);
    ASSERT_EQ(p.list.size(), 1u);
    EXPECT_EQ(p.list[0].mhz, c.mhz);
    EXPECT_EQ(p.list[0].snr, c.snr);
    EXPECT_EQ(p.list[0].t_ms, c.t);
  }
}

TEST(Pilots, KindsNeverMergeAndHdzeroIsNeverACopy) {
  Pilots p;
  p.add({analog(5800, 20), hdzero(5801, 5)}, 0);
  EXPECT_EQ(mhz_of(p), (std::vector<double>{5800, 5801}));
}

TEST(Pilots, WeakerNeighboursAreCopies) {
  struct Case {
    double second_mhz;
    float second_snr;
    double preferred;
    bool dropped;
  };
  const Case cases[] = {
      {5812, 17, 0, true},      // 12 MHz away, 3 dB weaker: an image
      {5812, 17, 5810, false},  // but the user asked for 5810 MHz
      {5816, 15, 0, false},     // 16 MHz away: its own carrier
      {5812, 18.5f, 0, false},  // only 1.5 dB weaker
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.second_mhz << " " << c.preferred);
    Pilots p;
    const auto copies = p.add({analog(c.second_mhz, c.second_snr), analog(5800, 20)}, c.preferred);
    if (c.dropped) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(copies[0].copy_mhz, c.second_mhz);
      EXPECT_EQ(copies[0].source_mhz, 5800);
      EXPECT_EQ(mhz_of(p), std::vector<double>{5800});
    } else {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(mhz_of(p), (std::vector<double>{5800, c.second_mhz}));
    }
  }
}

TEST(Pilots, PilotKeptForThePreferredFrequencyExplainsNothing) {
  // 5812 stays only because 5810 MHz is preferred; 5820 is 12.5 dB weaker than
  // 5812 but 20 MHz from 5800, so only a source at 5812 could drop it.
  Pilots p;
  const auto copies = p.add({analog(5800, 30), analog(5812, 25), analog(5820, 12.5f)}, 5810);
  EXPECT_TRUE(copies.empty());
  EXPECT_EQ(mhz_of(p), (std::vector<double>{5800, 5812, 5820}));
}

TEST(Pilots, WatchAfterScan) {
  struct Case {
    char const* what;
    std::vector<Pilot> pilots;
    double preferred;
    Kind kind;
    Kind want_kind;
    double want_mhz;
  };
  const Case cases[] = {
      {"same kind near", {analog(5806, 10), analog(5880, 20)}, 5806, Kind::analog, Kind::analog, 5806},
      {"other kind near", {hdzero(5805, 10)}, 5806, Kind::analog, Kind::hdzero, 5805},
      {"far away: the strongest", {analog(5880, 10), analog(5740, 20)}, 5806, Kind::analog, Kind::analog, 5740},
      {"no pilots", {}, 5806, Kind::analog, Kind::analog, 5806},
      {"idle and no pilots", {}, 0, Kind::hdzero, Kind::hdzero, 0},
      {"not preferred: the strongest", {analog(5880, 10), analog(5740, 20)}, 0, Kind::analog, Kind::analog, 5740},
      // Two pilots within 4 MHz of the preference: the last in list order,
      // the weaker one, as the copy rule kept it for this choice.
      {"last near one", {analog(5803, 20), analog(5809, 12)}, 5806, Kind::analog, Kind::analog, 5809},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Pilots p;
    p.add(c.pilots, c.preferred);
    const auto [kind, mhz] = p.watch_after_scan(c.preferred, c.kind);
    EXPECT_EQ(kind, c.want_kind);
    EXPECT_EQ(mhz, c.want_mhz);
  }
}

}  // namespace
}  // namespace zk
