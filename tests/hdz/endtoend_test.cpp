// The HDZero receiver on the test transmitter: captures at 40 MS/s through
// FrontEnd::push, frames compared with the transmitter's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "tests/hdz/tx_player.h"

namespace hdz {
namespace {

using namespace hdz::test;

TEST(EndToEnd, EveryModeThroughAnImpairedChannel) {
  struct Case {
    int mode;
    double seconds;
  };
  for (Case c : {Case{0, 0.2}, Case{1, 0.2}, Case{2, 0.4}, Case{3, 0.2}, Case{4, 0.2}, Case{5, 0.3}}) {
    // Random content makes every frame's bytes its own, so that a frame
    // left out shows as a gap in the numbers.
    Scenario sc = impaired(c.mode);
    sc.config.content = tx::Config::Content::random;
    sc.seconds = c.seconds;
    Player p(sc);
    p.play();
    Mode const& want = *kModes[c.mode];
    auto s = p.fe.status();
    EXPECT_TRUE(s.locked) << want.name;
    EXPECT_EQ(s.mode, &want) << want.name;
    expect_whole_run(p.got, want, 3);
    EXPECT_EQ(p.fe.link.osd.bad, 0u) << want.name;
  }
}

TEST(EndToEnd, EveryModesPictureDecodesToTheReference) {
  struct Case {
    int mode;
    double seconds;
  };
  for (Case c : {Case{0, 0.12}, Case{1, 0.12}, Case{2, 0.25}, Case{3, 0.12}, Case{4, 0.12}, Case{5, 0.2}}) {
    Scenario sc = basic(c.mode);
    sc.seconds = c.seconds;
    Player p(sc);
    p.play();
    expect_picture(p);
  }
}

TEST(EndToEnd, ErrorPowerFollowsTheSnr) {
  for (double snr : {20.0, 30.0}) {
    Scenario r = basic(0);
    r.imp.snr_db = snr;
    r.seconds = 0.12;
    Player p(r);
    p.play();
    EXPECT_NEAR(p.fe.status().evm_db, -snr, 1.5) << snr;
  }
}

TEST(EndToEnd, OsdGridAndStatusRecord) {
  struct Case {
    bool big;  // 53 x 20 through kind 3, else 50 x 18 through kinds 0, 1, 2
  };
  for (Case c : {Case{false}, Case{true}}) {
    Scenario sc = basic(0);
    Player p(sc);
    // Rows are sent once: send them after the receiver found the link.
    p.play(0.08);
    ASSERT_EQ(p.fe.link.synced, 1);
    tx::Link& link = p.capture.transmitter().link();
    auto row_of = [](int kind, int row, int slots, uint32_t mask = 0) {
      tx::OsdRow r;
      r.kind = kind;
      r.row = row;
      r.column_mask = mask;
      for (int j = 0; j < slots; ++j) r.glyph.push_back(static_cast<uint16_t>((row * 61 + j * 7) % 512));
      return r;
    };
    if (c.big) {
      for (int row = 0; row < 20; ++row) link.send_osd(row_of(3, row, 53));
    } else {
      for (int row = 0; row < 18; ++row) link.send_osd(row_of(1, row, 50));
      link.send_osd(row_of(0, 4, 30, 0x00F0F00Fu));
      link.send_osd(row_of(2, 9, 30));
    }
    p.play(0.25);
    Osd const& got = p.fe.link.osd;
    tx::OsdState const& sent = link.osd();
    EXPECT_EQ(got.cols, sent.cols);
    EXPECT_EQ(got.rows, sent.rows);
    EXPECT_EQ(got.cols, c.big ? 53 : 50);
    for (int r = 0; r < 20; ++r) {
      for (int col = 0; col < 53; ++col) ASSERT_EQ(got.glyph[r][col], sent.glyph[r][col]) << r << " " << col;
    }
    EXPECT_EQ(got.have_status, 1);
    EXPECT_EQ(0, std::memcmp(got.status, sent.status, 15));
    EXPECT_EQ(got.bad, 0u);
    // Everything sent once the link was in sync arrived: only packets of
    // the first link frames can be missing.
    EXPECT_LE(got.packets, sent.packets);
    EXPECT_GE(got.packets + 4, sent.packets);
  }
}

TEST(EndToEnd, ModeFoundFromTheFrameSpacingWithoutStatus) {
  struct Case {
    int mode;
    double seconds;
  };
  for (Case c : {Case{2, 0.5}, Case{1, 0.3}}) {
    Scenario sc = basic(c.mode);
    sc.config.content = tx::Config::Content::random;
    sc.config.status_on = false;
    sc.seconds = c.seconds;
    Player p(sc);
    p.play();
    Mode const& want = *kModes[c.mode];
    auto s = p.fe.status();
    EXPECT_EQ(s.mode, &want) << want.name;
    EXPECT_GE(s.dropped, 1u) << want.name;  // the frames framed as 720p60
    EXPECT_EQ(p.fe.told, nullptr);
    expect_whole_run(p.got, want, 2);
  }
}

TEST(EndToEnd, AModeNobodyDecodesIsHeldBack) {
  Scenario sc = basic(0);
  sc.config.status_code = 0x66;  // "720p50"
  sc.seconds = 0.2;
  Player p(sc);
  p.play();
  // Only a frame completed before the first status record gets through.
  EXPECT_EQ(p.got.calls_with_status, 0u);
  EXPECT_LE(p.got.calls, 1u);
  EXPECT_GE(p.fe.status().held, 4u);
  EXPECT_EQ(p.fe.status().held + p.got.calls, p.fe.status().frames);
}

TEST(EndToEnd, EarlyPartsTileTheirFrames) {
  Scenario sc = basic(0);
  sc.config.content = tx::Config::Content::random;
  sc.part_rows = 10;
  sc.seconds = 0.2;
  Player p(sc);
  p.play();
  EXPECT_EQ(p.got.mismatched, 0u);
  int split = 0, whole = 0;
  for (auto const& f : p.got.frames) {
    int next = 0;
    for (size_t k = 0; k < f.parts.size(); ++k) {
      EXPECT_EQ(f.parts[k].first, next);
      if (k + 1 < f.parts.size()) {
        EXPECT_GE(f.parts[k].second - f.parts[k].first, 10);
      }
      next = f.parts[k].second;
    }
    EXPECT_EQ(next, f.mode->block_rows);
    (f.parts.size() > 1 ? split : whole) += 1;
  }
  EXPECT_GE(split, 1);  // starts found by the gap
  EXPECT_GE(whole, 1);  // starts predicted from the phase
}

TEST(EndToEnd, TwoAntennasCombine) {
  Scenario sc = basic(0);
  sc.config.content = tx::Config::Content::random;
  sc.imp.snr_db = 27;
  sc.imp.two_antennas = true;
  sc.imp.b_inverted = true;
  sc.seconds = 0.15;
  Scenario one = sc;
  sc.antennas = 2;
  Player both(sc), alone(one);
  both.play();
  alone.play();
  // The first frame after the lock is equalized while the pilot window
  // still fills; from the second on every frame is exact.
  ASSERT_GE(both.got.frames.size(), 4u);
  both.got.frames.erase(both.got.frames.begin());
  expect_whole_run(both.got, k720p60, 3);
  EXPECT_LE(both.fe.status().evm_db, alone.fe.status().evm_db - 2.0);
}

TEST(EndToEnd, DcBlockerNotch) {
  const double spacing = 27e6 / 1024.0;
  {
    // The notch on the band: few bytes differ, all near the notch.
    Scenario sc = basic(0);
    sc.config.content = tx::Config::Content::random;
    sc.imp.dc_tau_us = 5.6;
    sc.channel_hz = -85 * spacing;
    sc.seconds = 0.15;
    Player p(sc);
    p.play();
    EXPECT_TRUE(p.fe.status().locked);
    ASSERT_GE(p.got.frames.size(), 3u);
    const int notch = kCentreBin + 84;
    for (auto const& f : p.got.frames) {
      if (f.sent >= 0) continue;
      ASSERT_GE(f.closest, 0);
      EXPECT_LT(f.differ, f.bytes.size() / 100);
      for (uint16_t bin : f.differ_bins) EXPECT_LE(std::abs(bin - notch), 8) << bin;
    }
  }
  {
    // The notch in the centre gap: nothing is lost.
    Scenario sc = basic(0);
    sc.config.content = tx::Config::Content::random;
    sc.imp.dc_tau_us = 5.6;
    sc.channel_hz = 0;
    sc.seconds = 0.15;
    Player p(sc);
    p.play();
    EXPECT_EQ(p.got.mismatched, 0u);
    expect_whole_run(p.got, k720p60, 3);
  }
}

TEST(EndToEnd, PilotInTheCentreGapChangesNothing) {
  Scenario sc = impaired(0);
  sc.config.content = tx::Config::Content::random;
  sc.config.centre_pilot = true;
  sc.seconds = 0.15;
  Player p(sc);
  p.play();
  EXPECT_EQ(p.got.mismatched, 0u);
  expect_whole_run(p.got, k720p60, 3);
}

TEST(EndToEnd, NoiseAndACarrierNeverLock) {
  const size_t n = 1'200'000;
  std::vector<int16_t> noise(2 * n), tone(2 * n);
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  for (auto& v : noise) v = static_cast<int16_t>(g(rng));
  for (size_t k = 0; k < n; ++k) {
    const double ph = 2.0 * 3.141592653589793 * 3.1e6 * static_cast<double>(k) / 40e6;
    tone[2 * k] = static_cast<int16_t>(8000 * std::cos(ph));
    tone[2 * k + 1] = static_cast<int16_t>(8000 * std::sin(ph));
  }
  for (auto const* x : {&noise, &tone}) {
    FrontEnd fe(3e6, 8, 1, Band::wide);
    size_t calls = 0;
    fe.push(x->data(), n, [&](uint8_t const*, size_t, Mode const&, int, int) { ++calls; });
    EXPECT_FALSE(fe.status().locked);
    EXPECT_EQ(fe.status().frames, 0u);
    EXPECT_EQ(calls, 0u);
  }
}

}  // namespace
}  // namespace hdz
