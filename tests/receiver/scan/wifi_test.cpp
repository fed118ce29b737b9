#include "receiver/scan/wifi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "receiver/scan/step_grid.h"
#include "tests/receiver/scan/air.h"

namespace zk {
namespace {

constexpr double M = 1e6;
constexpr double kRate = 40e6;

// ---- measure_bursts on hand-built grids ----

// A grid at 40 MS/s centred at 5490 MHz (channel 100 at +10 MHz, positions
// 139..245 within 8.3 MHz of it) with noise 1: every block of every position at `cell`, except
// the positions for which busy(k) holds, which stand at 10 in every block.
StepGrid channel_grid(double half_span, std::function<bool(int)> const& busy, size_t blocks = 20) {
  StepGrid g;
  g.rate = kRate;
  g.half_span = half_span;
  g.rows = blocks * 16;
  g.blocks = blocks;
  g.noise = 1.0f;
  g.power.assign(g.rows * 256, 0.5f);
  g.means.assign(g.blocks * 256, 0.5f);
  for (size_t b = 0; b < blocks; ++b) {
    for (int k = 0; k < 256; ++k) {
      if (busy(k)) g.means[b * 256 + static_cast<size_t>(k)] = 10.0f;
    }
  }
  return g;
}

bool has_channel(BurstStep const& s, int c) {
  return std::any_of(s.channels.begin(), s.channels.end(), [&](auto const& x) { return x.channel == c; });
}

TEST(MeasureBursts, ChannelNeedsEnoughPositionsQuietOnesAndNoSteadyCarrier) {
  // With a half span of 16.5 MHz the channel's usable positions are
  // 139..233 (95); `busy` of them, every other one, stand busy all the time.
  auto spread = [](int busy) {
    return [=](int k) { return k >= 139 && (k - 139) % 2 == 1 && (k - 139) < 2 * busy; };
  };
  auto run_of = [](int n) { return [=](int k) { return k >= 150 && k < 150 + n; }; };
  struct Case {
    char const* what;
    double half_span;
    std::function<bool(int)> busy;
    bool measured;
  };
  const Case cases[] = {
      {"91 positions", 101 * 156250.0, [](int) { return false; }, true},
      {"90 positions", 100 * 156250.0, [](int) { return false; }, false},
      {"54 below the busy share", 16.5e6, spread(41), true},
      {"53 below the busy share", 16.5e6, spread(42), false},
      {"run of 9 busy", 16.5e6, run_of(9), true},
      {"run of 10 busy", 16.5e6, run_of(10), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = measure_bursts(channel_grid(c.half_span, c.busy), 5490 * M, 15e6);
    EXPECT_EQ(has_channel(s, 100), c.measured);
  }
}

TEST(MeasureBursts, NothingFromSevenBlocksOrNoNoise) {
  auto none = [](int) { return false; };
  EXPECT_TRUE(measure_bursts(channel_grid(16.5e6, none, 7), 5490 * M, 15e6).channels.empty());
  EXPECT_TRUE(measure_bursts(channel_grid(16.5e6, none, 7), 5490 * M, 15e6).bins.empty());
  auto g = channel_grid(16.5e6, none, 8);
  EXPECT_FALSE(measure_bursts(g, 5490 * M, 15e6).bins.empty());
  g.noise = 0;
  EXPECT_TRUE(measure_bursts(g, 5490 * M, 15e6).bins.empty());
}

TEST(MeasureBursts, BinsCoverTheHalfWidthOnUsablePositions) {
  const auto s = measure_bursts(channel_grid(16.5e6, [](int) { return false; }), 5490 * M, 15e6);
  // |offset| <= 15 MHz gives positions 32..224 (offset -15 included, +15
  // excluded), less the nine around the centre.
  EXPECT_EQ(s.bins.size(), 192u - 9u);
  EXPECT_DOUBLE_EQ(s.bins.front().hz, 5490 * M - 15 * M);
  EXPECT_FLOAT_EQ(s.bins.front().peak, 0.5f);
  EXPECT_EQ(s.bins.front().share, 0.0f);
}

TEST(MeasureBursts, BurstyTrafficAgainstASteadyBlock) {
  // Generated air at 40 MS/s around 5490 MHz: Wi-Fi-like frames on channel
  // 100 (+10 MHz) over a noise floor, or a continuous block of the same width.
  const size_t n = 480000;
  auto floor = test_air::white(n, 10, 11);
  auto bursty = floor;
  test_air::mix_into(bursty, test_air::wifi_bursts(n, kRate, 10e6, 300, 12));
  auto steady = floor;
  test_air::mix_into(steady, test_air::block(n, kRate, 1.7e6, 18.3e6, 300, 13));

  StepGrid g;
  g.build(bursty.data(), n, kRate, 16.5e6);
  auto s = measure_bursts(g, 5490 * M, 15e6);
  ASSERT_TRUE(has_channel(s, 100));
  EXPECT_EQ(s.channels[0].bursts, 2);
  EXPECT_GE(s.channels[0].quiet, 2);
  EXPECT_GT(s.channels[0].level, 20.0f);

  g.build(steady.data(), n, kRate, 16.5e6);
  s = measure_bursts(g, 5490 * M, 15e6);
  EXPECT_FALSE(has_channel(s, 100));  // busy all the time: no quiet positions
}

// ---- WifiWatch ----

BurstStep step_with(std::vector<BurstStep::Channel> channels, double centre_mhz, float bin_db, float share) {
  BurstStep s;
  for (double mhz = centre_mhz - 15; mhz < centre_mhz + 15; mhz += 0.15625) {
    s.bins.push_back({mhz * M, static_cast<float>(std::pow(10.0, bin_db / 10)), share});
  }
  s.channels = std::move(channels);
  return s;
}

WifiWatch watch() { return WifiWatch(5300e6, 6000e6, 500e3); }

std::vector<int> channels_of(WifiWatch const& w) {
  std::vector<int> out;
  for (auto const& m : w.state.memory) out.push_back(m.wifi.channel);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WifiWatch, CandidacyNeedsTwoBurstsTwoQuietBlocksAndTheThreshold) {
  struct Case {
    int bursts, quiet;
    float bin_db, level;
    bool kept;
  };
  const Case cases[] = {
      {2, 2, -5, 6.0f, true},   // threshold 6 dB (the bins' 25th percentile is -5 dB)
      {2, 2, -5, 5.9f, false},
      {2, 2, 3, 10.0f, true},   // threshold 3 + 7 = 10 dB
      {2, 2, 3, 9.9f, false},
      {1, 2, -5, 30, false},
      {2, 1, -5, 30, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bursts << " " << c.quiet << " " << c.bin_db << " " << c.level);
    WifiWatch w = watch();
    w.add(step_with({{100, c.bursts, c.quiet, c.level}}, 5490, c.bin_db, 0.3f), 5340 * M, 5640 * M, {}, 1000);
    EXPECT_EQ(channels_of(w), c.kept ? std::vector<int>{100} : std::vector<int>{});
  }
}

TEST(WifiWatch, WeakerChannelNearAStrongerOneIsAShadow) {
  struct Case {
    int weak;  // channel 100 at 30 dB beside it, weak one at 18 dB
    bool kept;
  };
  for (auto c : {Case{108, false} /* 40 MHz away */, Case{112, true} /* 60 MHz away */}) {
    SCOPED_TRACE(c.weak);
    WifiWatch w = watch();
    w.add(step_with({{100, 2, 2, 30}, {c.weak, 2, 2, 18}}, 5520, -5, 0.3f), 5340 * M, 5640 * M, {}, 1000);
    EXPECT_EQ(channels_of(w), c.kept ? (std::vector<int>{100, c.weak}) : std::vector<int>{100});
  }
}

TEST(WifiWatch, StrongCarrierSuppressesChannelsWithinItsReach) {
  // A carrier of 40 dB, 6 MHz wide at 5530 MHz reaches 3 + 40 MHz around it
  // (1.5 x (40 - 10) capped at 40); channel 104 at 5520 MHz is 12 dB.
  WifiWatch w = watch();
  w.add(step_with({{104, 2, 2, 12}}, 5520, -5, 0.3f), 5340 * M, 5640 * M, {Carrier{5530, 6, 40}}, 1000);
  EXPECT_TRUE(channels_of(w).empty());
  // A carrier only 9 dB over the channel leaves it.
  w.add(step_with({{104, 2, 2, 12}}, 5520, -5, 0.3f), 5340 * M, 5640 * M, {Carrier{5530, 6, 21}}, 2000);
  EXPECT_EQ(channels_of(w), std::vector<int>{104});
}

TEST(WifiWatch, MemoryLastsThreeHundredSeconds) {
  WifiWatch w = watch();
  w.add(step_with({{100, 2, 2, 20}}, 5490, -5, 0.3f), 5340 * M, 5640 * M, {}, 1000);
  ASSERT_EQ(w.networks(5300 * M, 6000 * M).size(), 1u);
  w.add(step_with({}, 5700, -5, 0.3f), 5340 * M, 5640 * M, {}, 301000);
  EXPECT_EQ(w.networks(5300 * M, 6000 * M).size(), 1u);
  w.add(step_with({}, 5700, -5, 0.3f), 5340 * M, 5640 * M, {}, 301001);
  EXPECT_TRUE(w.networks(5300 * M, 6000 * M).empty());
  EXPECT_TRUE(w.state.memory.empty());
}

TEST(WifiWatch, ActiveWhenTheChannelsBinsAreBusy) {
  for (float share : {0.05f, 0.04f}) {
    WifiWatch w = watch();
    w.add(step_with({{100, 2, 2, 20}}, 5490, -5, share), 5340 * M, 5640 * M, {}, 1000);
    // The share is a running average from 0 with weight 0.1.
    ASSERT_EQ(w.state.memory.size(), 1u);
    EXPECT_FALSE(w.state.memory[0].wifi.active) << share;
  }
  WifiWatch w = watch();
  w.add(step_with({{100, 2, 2, 20}}, 5490, -5, 0.5f), 5340 * M, 5640 * M, {}, 1000);
  EXPECT_TRUE(w.state.memory[0].wifi.active);
}

TEST(WifiWatch, ForgetClearsTheTimeGridOnly) {
  WifiWatch w = watch();
  w.add(step_with({{100, 2, 2, 20}}, 5490, -5, 0.3f), 5340 * M, 5640 * M, {}, 1000);
  w.forget(5340 * M, 5640 * M, 100000);
  EXPECT_TRUE(std::all_of(w.state.grid.times.begin(), w.state.grid.times.end(), [](int64_t t) { return t == 0; }));
  EXPECT_EQ(w.networks(5300 * M, 6000 * M).size(), 1u);
}

// ---- grouping and naming ----

std::vector<Wifi> wifis(std::initializer_list<int> channels) {
  std::vector<Wifi> out;
  for (int c : channels) out.push_back({c, 5000.0 + 5 * c, 20, c % 8 == 0});
  return out;
}

TEST(GroupWifi, NetworksOfAdjacentChannels) {
  struct Case {
    std::vector<Wifi> list;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {wifis({44, 36, 48, 40}), {"Wi-Fi 36\xE2\x80\x93" "48"}},
      {wifis({36, 40, 44, 48, 52, 56, 60, 64}), {"Wi-Fi 36\xE2\x80\x93" "64"}},
      {wifis({48, 52}), {"Wi-Fi 48", "Wi-Fi 52"}},
      {wifis({100, 104, 108, 112, 116, 120, 124, 128}), {"Wi-Fi 100\xE2\x80\x93" "128"}},
      {wifis({132, 136, 140, 144, 149}), {"Wi-Fi 132\xE2\x80\x93" "144", "Wi-Fi 149"}},
      {wifis({116, 120, 124, 128, 132, 136, 140, 144}), {"Wi-Fi 116\xE2\x80\x93" "128", "Wi-Fi 132\xE2\x80\x93" "144"}},
      {wifis({36, 44}), {"Wi-Fi 36", "Wi-Fi 44"}},
      {wifis({}), {}},
  };
  for (auto const& c : cases) {
    std::vector<std::string> labels;
    for (auto const& n : group_wifi(c.list)) labels.push_back(n.label());
    EXPECT_EQ(labels, c.labels);
  }
  const auto net = group_wifi(wifis({36, 40, 44, 48}));
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].lo_mhz, 5170);
  EXPECT_EQ(net[0].hi_mhz, 5250);
  EXPECT_TRUE(net[0].active);  // 40 and 48 are active
  EXPECT_EQ(net[0].label(), "Wi-Fi 36\xE2\x80\x93" "48");
}

TEST(WifiFor, CarrierInsideANetworkAndNoWider) {
  const auto nets = group_wifi(wifis({100}));  // 5490..5510 MHz
  EXPECT_EQ(wifi_for(nets, Carrier{5500, 15, 10}), &nets[0]);
  EXPECT_EQ(wifi_for(nets, Carrier{5500, 20, 10}), &nets[0]);
  EXPECT_EQ(wifi_for(nets, Carrier{5500, 25, 10}), nullptr);
  EXPECT_EQ(wifi_for(nets, Carrier{5511, 5, 10}), nullptr);
}

}  // namespace
}  // namespace zk
