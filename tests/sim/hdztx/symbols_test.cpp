// The transmitter's OFDM symbols and frames as the receiver's FFT and
// tables see them.
#include "hdz/modes.h"
#include "sim/air/hdz_tx.h"
#include "tests/sim/hdztx/tx_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace sim::hdz_tx {
namespace {

using test::cells_at_window;
using test::decide;

// Baseline for most tests here: random picture bytes and no status records. Tests that need the
// data link running switch status_on back on or start from a default Config.
Config random_content(int mode) {
  Config c;
  c.mode = mode;
  c.content = Config::Content::random;
  c.status_on = false;
  return c;
}

// Data cells use the levels 1/√5 and 2/√5 in either sign on each axis. Scaling by √5 turns them
// into 1 and 2; the sign is dropped, so this tells whether a value lies on the grid, not which
// point it is.
bool on_level(double v) {
  const double a = std::abs(v) * std::sqrt(5.0);
  return std::abs(a - 1) < 1e-4 || std::abs(a - 2) < 1e-4;
}

TEST(HdzTxSymbol, OneCleanSymbolHasItsPilotsGridAndEmptyBins) {
  for (bool centre_pilot : {false, true}) {
    Config config = random_content(0);
    config.centre_pilot = centre_pilot;
    config.kind_phase = 2;
    Transmitter tx(config);
    std::vector<std::complex<double>> s(kSymbol);
    // Four picture symbols cover the four kinds.
    for (int n = 0; n < 24; ++n) {
      tx.next_symbol(s.data());
      const SymbolTruth& t = tx.symbols().back();
      // Only symbols 20 to 23 are examined; the earlier ones are made just to advance the
      // transmitter.
      if (t.index < 20) continue;
      SCOPED_TRACE(testing::Message() << "centre pilot " << centre_pilot << " kind " << t.kind);
      ASSERT_EQ(t.role, Role::picture);
      // The kind steps down by one each symbol from kind_phase. C++ remainders keep the sign of
      // the dividend, so the second + 4 and % 4 bring them back to 0..3: n = 20 gives -18 % 4 =
      // -2, then 2. Symbols 20 to 23 therefore have kinds 2, 1, 0, 3.
      ASSERT_EQ(t.kind, ((2 - n) % 4 + 4) % 4);
      const auto y = cells_at_window(s.data(), t.native_pos, tx.level_scale());
      for (int m = 0; m < 24; ++m) {
        // Carrier a sits at array index 513 + a, so index 513 is carrier 0. The same offset is
        // used wherever pilots or cells are looked up.
        const std::complex<float> p = y[size_t(513 + kPilots[m])];
        EXPECT_NEAR(p.real(), 4.0 / 3.0 * kPilotSigns[m], 1e-4) << kPilots[m];
        EXPECT_NEAR(p.imag(), 0.0, 1e-4) << kPilots[m];
      }
      const hdz::Layout& lay = hdz::layout();
      for (int i = 0; i < 1024; ++i) {
        const int a = i - 513;
        const std::complex<float> v = y[size_t(i)];
        const bool grid = a >= -444 && a <= 444 && (a + 444) % 8 == 0;
        // The grid has a position every 8 carriers, and each kind owns every fourth of them, 32
        // carriers apart. Positions that are also continual pilots are left out here, as those
        // were checked above.
        const bool ours = grid && ((a + 444) / 8) % 4 == t.kind && !is_continual(a);
        // Carrier -4 is grid position (444 - 4) / 8 = 55, and 55 % 4 = 3, so only kind 3 can own
        // it. It lies inside the empty centre: without centre_pilot, or in any other kind, it
        // falls through to the next branch and must be zero. The order of the branches matters for
        // that reason.
        if (ours && (a != -4 || centre_pilot)) {
          EXPECT_NEAR(std::abs(v.real()), 4.0 / 3.0, 1e-4) << a;
          EXPECT_NEAR(v.imag(), 0.0, 1e-4) << a;
        } else if (std::abs(a) > 444 || a == 0 || (a >= -8 && a <= 3)) {
          EXPECT_LT(std::abs(v), 1e-4) << a;
        } else if (hdz::DATA_CELL[size_t(t.kind)][size_t(i)]) {
          EXPECT_TRUE(on_level(v.real()) && on_level(v.imag())) << a << " " << v;
        } else if (grid && !is_continual(a)) {
          EXPECT_LT(std::abs(v), 1e-4) << a;  // another kind's grid position
        }
        (void)lay;
      }
    }
  }
}

TEST(HdzTxSymbol, EveryPictureSymbolDecidesToTheFrameBytes) {
  for (int m = 0; m < 6; ++m) {
    SCOPED_TRACE(kModes[m].name);
    Transmitter tx(random_content(m));
    const hdz::Layout& lay = hdz::layout();
    std::vector<std::complex<double>> s(kSymbol);
    std::vector<uint8_t> filled;
    const size_t want = size_t(kModes[m].frame_bytes());
    for (int n = 0; n < kModes[m].symbols; ++n) {
      tx.next_symbol(s.data());
      const SymbolTruth& t = tx.symbols().back();
      if (t.role != Role::picture) continue;
      const auto y = cells_at_window(s.data(), t.native_pos, tx.level_scale());
      // Bytes run on from one picture symbol to the next in the receiver's cell order. The frame
      // need not end on a symbol boundary, so filling stops in mid-symbol once the frame is full.
      for (int c = 0; c < lay.cell_count[t.kind] && filled.size() < want; ++c) {
        const int bin = lay.cells[t.kind][c];
        // Each decided code is one 4-bit value. The xor with the code of that bin undoes the
        // scrambling, so the result can be compared directly with the frame's own bytes.
        filled.push_back(uint8_t(decide(y[size_t(bin)]) ^ lay.xor_code[t.kind][bin]));
      }
    }
    const FrameTruth& f = tx.frames().front();
    // Asserted before the comparison loop, which indexes both vectors up to want. It also shows
    // that one nominal frame's worth of symbols has enough picture cells.
    ASSERT_EQ(filled.size(), want);
    ASSERT_EQ(f.bytes.size(), want);
    size_t wrong = 0;
    for (size_t i = 0; i < want; ++i) wrong += filled[i] != f.bytes[i];
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(HdzTxFrames, LengthsRolesAndTheLongFrame) {
  for (int m = 0; m < 6; ++m) {
    const Mode& mode = kModes[m];
    SCOPED_TRACE(mode.name);
    Config config = random_content(m);
    // All frames are examined after the run, so their records have to be kept, while only the
    // latest symbol is ever looked at.
    config.keep_frames = 64;
    config.keep_symbols = 1;
    Transmitter tx(config);
    std::vector<std::complex<double>> s(kSymbol);
    const int frames = mode.slots + 1;
    std::vector<int> role_count(4);
    // One frame more than is checked must have begun, so that the last checked frame has been sent
    // to its end.
    while (tx.frames().size() < size_t(frames) + 1) {
      tx.next_symbol(s.data());
      const SymbolTruth& t = tx.symbols().back();
      if (t.index < 3) {
        ASSERT_EQ(t.role, Role::start);
      } else if (t.index < mode.first_data) {
        ASSERT_EQ(t.role, Role::gap);
      } else {
        ASSERT_NE(t.role, Role::gap);
        ASSERT_NE(t.role, Role::start);
      }
      // Gap cells have unit power off the grid; the others lie on it.
      const std::complex<double>* c = tx.last_cells();
      const CellList& list = data_cells(t.kind);
      // A stride of 37 samples the cell list instead of testing every cell of every symbol over
      // slots + 1 frames.
      for (int j = 0; j < list.count; j += 37) {
        const std::complex<double> v = c[list.bin[j]];
        if (t.role == Role::gap) ASSERT_NEAR(std::abs(v), 1.0, 1e-12);
        else ASSERT_TRUE(on_level(v.real()) && on_level(v.imag()));
      }
    }
    int long_frames = 0;
    for (int f = 0; f < frames; ++f) {
      const FrameTruth& t = tx.frames()[size_t(f)];
      ASSERT_TRUE(t.length == mode.symbols || t.length == mode.symbols + 1);
      if (t.length == mode.symbols + 1) ++long_frames;
      if (f + 1 < frames) {
        EXPECT_EQ(tx.frames()[size_t(f + 1)].first_symbol, t.first_symbol + uint64_t(t.length));
      }
      // Over each run of mode.slots frames exactly one must be a symbol longer. The count is
      // compared at the end of a run only, so the test does not fix which frame in the run is the
      // long one.
      if ((f + 1) % mode.slots == 0) {
        EXPECT_EQ(long_frames, (f + 1) / mode.slots);
      }
      // The three start symbols are taken off, which leaves at least 13 symbols before the
      // picture; no picture may start before symbol 16.
      EXPECT_GE(t.picture_start - 3, 13);
    }
  }
}

TEST(HdzTxFrames, PictureStartIsSettableOnlyWhereTheModeMeasuresIt) {
  Config config = random_content(3);  // "960x720p60"
  config.picture_start = 40;
  Transmitter tx(config);
  std::vector<std::complex<double>> s(kSymbol);
  // Makes symbols 0 to 41, enough to see both sides of a start at 40.
  for (int n = 0; n < 42; ++n) tx.next_symbol(s.data());
  EXPECT_EQ(tx.symbols()[39].role, Role::gap);
  EXPECT_EQ(tx.symbols()[40].role, Role::picture);
  config.picture_start = 18;
  // The range is checked when the transmitter is constructed, so no symbol has to be made. 18 is
  // too early and 60 too late for this mode.
  EXPECT_THROW(Transmitter{config}, std::invalid_argument);
  config.picture_start = 60;
  EXPECT_THROW(Transmitter{config}, std::invalid_argument);
  Config fixed = random_content(0);
  fixed.picture_start = 40;  // a fixed-start mode ignores it
  Transmitter tx2(fixed);
  for (int n = 0; n < 18; ++n) tx2.next_symbol(s.data());
  EXPECT_EQ(tx2.symbols()[17].role, Role::picture);
}

TEST(HdzTxSymbol, NegativeCasesChangeOnlyWhatTheyName) {
  enum What { fill_gap, gap_power, scrambled };
  // Each pass switches on one deviation and then runs every check, so a deviation that leaks into
  // another property shows up as well.
  for (What what : {fill_gap, gap_power, scrambled}) {
    SCOPED_TRACE(int(what));
    Config config = random_content(0);
    if (what == fill_gap) config.fill_gap = true;
    if (what == gap_power) config.gap_power_db = -6;
    if (what == scrambled) {
      config.scramble_from = 10;
      config.scramble_to = 12;
    }
    Transmitter tx(config);
    std::vector<std::complex<double>> s(kSymbol);
    for (int n = 0; n < 14; ++n) {
      tx.next_symbol(s.data());
      const SymbolTruth& t = tx.symbols().back();
      const std::complex<double>* c = tx.last_cells();
      int filled = 0;
      for (int a = -8; a <= 3; ++a) filled += std::abs(c[513 + a]) > 0;
      // Carriers -8 to 3 are 12 bins. Filling them still leaves carrier 0 empty, which makes 11.
      EXPECT_EQ(filled, what == fill_gap ? 11 : 0) << n;
      EXPECT_EQ(std::abs(c[513]), 0.0);
      const int off = data_cells(t.kind).bin[100];
      if (t.role == Role::gap) {
        // -6 dB is an amplitude of 10^(-6/20), about 0.501, against 1 for an ordinary gap cell.
        // One cell of the list stands for the rest.
        EXPECT_NEAR(std::abs(c[off]), what == gap_power ? std::pow(10.0, -6.0 / 20) : 1.0, 1e-12);
      }
      int turned = 0;
      for (int m = 0; m < 24; ++m) {
        const std::complex<double> p = c[513 + kPilots[m]];
        EXPECT_NEAR(std::abs(p), 4.0 / 3.0, 1e-12);
        turned += std::abs(p - 4.0 / 3.0 * kPilotSigns[m]) > 1e-9;
      }
      // scramble_to is exclusive: a range from 10 to 12 touches symbols 10 and 11.
      const bool weak = what == scrambled && n >= 10 && n < 12;
      if (weak) {
        // Scrambling changes the pilots' phase and not their size, as the magnitude check above
        // holds in every case. At least 21 of 24 must have moved, which leaves room for a few that
        // land on their nominal value.
        EXPECT_GT(turned, 20) << n;
      } else {
        EXPECT_EQ(turned, 0) << n;
      }
    }
  }
}

TEST(HdzTxFrames, SameSeedSameSamplesOtherSeedOthers) {
  Config a = random_content(5);
  // With status records on, the data link's part of the samples falls under the same-seed rule
  // too.
  a.status_on = true;
  Config b = a;
  Config c = a;
  c.seed = 2;
  Transmitter ta(a), tb(b), tc(c);
  std::vector<std::complex<double>> sa(kSymbol), sb(kSymbol), sc(kSymbol);
  bool differs = false;
  for (int n = 0; n < 50; ++n) {
    ta.next_symbol(sa.data());
    tb.next_symbol(sb.data());
    tc.next_symbol(sc.data());
    // Exact equality of doubles, with no tolerance: equal configs must run through identical
    // arithmetic.
    ASSERT_EQ(sa, sb) << n;
    differs = differs || sa != sc;
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace sim::hdz_tx

namespace sim::hdz_tx {
namespace {

TEST(HdzTxSymbol, SkippedSymbolsLeaveTheTransmitterAsMadeOnes) {
  // Over a frame boundary and a picture's worth of symbols, with the test
  // card's bytes and the data link's status records running.
  for (int skipped : {1, 37, 500}) {
    // The default Config is used on purpose, not random_content, so that content and status take
    // their ordinary settings.
    Config config;
    config.mode = 0;
    Transmitter made(config), passed(config);
    std::vector<std::complex<double>> a(kSymbol), b(kSymbol);
    for (int n = 0; n < skipped; ++n) {
      made.next_symbol(a.data());
      // Skipping must move every counter and generator as far as making a symbol does. Whatever it
      // left behind would surface in the symbols compared below.
      passed.skip_symbol();
    }
    ASSERT_EQ(passed.symbols_sent(), made.symbols_sent());
    EXPECT_EQ(passed.link().units_sent(), made.link().units_sent());
    EXPECT_EQ(passed.frames().back().frame, made.frames().back().frame);
    EXPECT_EQ(passed.frames().back().byte_symbol, made.frames().back().byte_symbol);
    // After the skip both transmitters make symbols again, and these must match bit for bit. Forty
    // symbols give a state difference that does not show at once time to appear.
    for (int n = 0; n < 40; ++n) {
      made.next_symbol(a.data());
      passed.next_symbol(b.data());
      ASSERT_EQ(a, b) << "symbol " << skipped + n;
    }
  }
}

}  // namespace
}  // namespace sim::hdz_tx
