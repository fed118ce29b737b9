/*
 * Tests LineSeparator, which resamples each line onto a fixed grid, measures its burst, and
 * separates colour from brightness by comparing it with neighbouring lines. Some tests go through
 * take() with a signal in the rings; others use put() to place finished lines in the separator's
 * slots and call draw(). A line is drawn only after the lines below it have arrived, so tests add
 * those first. Row-to-row state such as last_row is set by hand where a test depends on it.
 */
#include "receiver/analog/line_separator.h"

#include "receiver/analog/line_info.h"
#include "receiver/analog/picture_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <algorithm>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 20e6;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr float kTip = -2.8f, kBlank = -1.2f;  // span 1.6: white is 4 MHz above blank

struct Rgba {
  int r, g, b, a;
  bool operator==(Rgba const&) const = default;
};
Rgba rgba(uint32_t px) {
  uint8_t b[4];
  // Memory order, red first and alpha last.
  std::memcpy(b, &px, 4);
  return {b[0], b[1], b[2], b[3]};
}

class Separator : public ::testing::Test {
 protected:
  FilterColour colour_filter{kRate};
  // Built with colour_filter, which therefore has to be declared first.
  LineSeparator sep{kRate, 720, colour_filter};
  SampleRings rings;
  // No drawn pixel has this value, since drawn alpha is 255; it shows whether draw() touched the
  // row.
  std::vector<uint32_t> row = std::vector<uint32_t>(720, 0x12345678u);

  void SetUp() override { sep.set_std(kNtsc); }

  // Fills the composite ring around a line start with blank plus a subcarrier
  // of amplitude `mhz` and phase psi in the free-running oscillator's frame.
  void line_signal(int64_t start, VideoStd const& std, float mhz, double psi, float brightness = 0) {
    // The margins on both sides leave room for the grid, 816 points of about 1.5 samples, and for
    // the interpolator's taps.
    for (int64_t n = start - 50; n < start + 1400; ++n) {
      // The phase follows the absolute sample number, not the line start, so psi means the same
      // wherever the line lies. fmod keeps the cosine's argument small for late samples.
      const double ph = kTwoPi * std::fmod(double(n) * std.fsc_hz / kRate, 1.0) + psi;
      rings.composite[SampleRings::index(n)] =
          kBlank + brightness * 4.0f + mhz * float(std::cos(ph));
    }
    rings.now = start + 1400;
    rings.written = rings.now;
  }

  // A made-up line in the ring, already on the grid.
  LineSeparator::Line& put(int32_t field, int64_t row_no, int64_t generation, float y, float ci,
                           float cq, bool coloured = true, float low = -1) {
    // Takes the next slot, as take() does, but without reading samples. The returned line can
    // still be changed until draw().
    LineSeparator::Line& l = sep.next({field, row_no, generation});
    std::fill(l.y.begin(), l.y.end(), y);
    // A negative low stands for the same value as y, so by default neighbours compare by their
    // plain brightness.
    std::fill(l.low.begin(), l.low.end(), low < 0 ? y : low);
    std::fill(l.chroma_i.begin(), l.chroma_i.end(), ci);
    std::fill(l.chroma_q.begin(), l.chroma_q.end(), cq);
    // The identity: the line's chroma is already in the frame of the separator's sine and cosine
    // tables.
    l.rotation[0] = 1, l.rotation[1] = 0, l.rotation[2] = 0, l.rotation[3] = 1;
    l.span = 1.6f;
    l.sign = 1;
    l.blank_freq = kBlank;
    l.chroma_gain = 1;
    l.calm = {};
    l.coloured = coloured;
    l.taken = true;
    return l;
  }
};

TEST_F(Separator, GridGeometry) {
  struct Case {
    VideoStd const& std;
    // The gate is in grid points: 21 points of 1.503 samples are about 1.6 us of burst. PAL waits
    // for two more rows where NTSC waits for one.
    int gate_begin, gate_end, delay;
  } const cases[] = {{kNtsc, 38, 59, 1}, {kPal, 28, 49, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std.name);
    sep.set_std(c.std);
    EXPECT_EQ(sep.len, 816);
    EXPECT_NEAR(sep.step, 1.50287, 1e-5);
    EXPECT_EQ(sep.gate_begin, c.gate_begin);
    EXPECT_EQ(sep.gate_end, c.gate_end);
    EXPECT_EQ(sep.delay, c.delay);
  }
}

TEST_F(Separator, GridPointsAreThePlainSixteenTapSums) {
  // The taps are summed in four partial sums: the grid values lie within
  // 1e-5 of white of the plain running sum, far below one level (1/255).
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-3.0f, 1.5f);
  const int64_t start = 20000;
  for (int64_t n = start - 100; n < start + 1500; ++n) rings.composite[SampleRings::index(n)] = u(rng);
  rings.now = rings.written = start + 1500;
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    SCOPED_TRACE(std->name);
    sep.set_std(*std);
    // Sync depth over white height: 40 to 100 IRE in NTSC, 300 to 700 mV in PAL. Multiplying by it
    // turns a share of the sync span into a share of white.
    EXPECT_FLOAT_EQ(sep.luma_per_span, std == &kPal ? 3.0f / 7.0f : 0.4f);
    sep.take(rings, double(start) + 0.37, {0, 10, 1}, 1.0f, {kTip, kBlank});
    LineSeparator::Line const& line = sep.newest();
    ASSERT_TRUE(line.taken);
    // Grid point 0 lies kLead points before the first pixel, so that filters have samples to the
    // left of the picture.
    const double x = double(start) + 0.37 + sep.start_offset - LineSeparator::kLead * sep.step;
    for (int j = 0; j < sep.len; ++j) {
      const double q = x + j * sep.step;
      const int64_t i = int64_t(q);
      // Rounded to the nearest 1/64 sample: a fraction of 0.37 gives int(24.18) = 24. A fraction
      // of 0.995 gives 64, so the table needs 65 phases, 0 to 64.
      const int phase = int((q - double(i)) * 64 + 0.5);
      float acc = 0;
      for (int t = 0; t < 16; ++t)
        acc += sep.taps[size_t(phase)][size_t(t)] * rings.composite[SampleRings::index(i - 7 + t)];
      const float want = (acc - kBlank) * sep.luma_per_span / (kBlank - kTip);
      ASSERT_NEAR(line.y[size_t(j)], want, 1e-5) << j;
    }
  }
}

TEST_F(Separator, InterpolatorCutsOffAtAboutFiveEightMegahertz) {
  // 11.6 MHz / 20 MS/s = 0.58: half response near 0.29 cycles a sample.
  auto response = [&](int phase, double cycles) {
    std::complex<double> z = 0;
    // Sums the taps as a Fourier transform at one frequency. Only the magnitude is returned, so
    // the differing delays of the phases do not matter.
    for (int j = 0; j < 16; ++j) z += double(sep.taps[size_t(phase)][size_t(j)]) * std::polar(1.0, -kTwoPi * cycles * j);
    return std::abs(z);
  };
  for (int phase : {0, 32, 64}) {
    SCOPED_TRACE(phase);
    EXPECT_NEAR(response(phase, 0.0), 1.0, 1e-6);
    EXPECT_NEAR(response(phase, 0.29), 0.5, 0.1);
    // 0.4 cycles a sample is 8 MHz at this rate, well into the stop band.
    EXPECT_LT(response(phase, 0.4), 0.05);
  }
}

TEST_F(Separator, LinesWhoseSamplesAreMissingAreNotTaken) {
  line_signal(20000, kNtsc, 0.3f, 0.0);
  const int64_t now = rings.now;
  struct Case {
    char const* what;
    double start;
    int64_t now;
    LevelPair levels;
  } const cases[] = {
      {"grid reaches past now", 20000.0, 20000 + 1200, {kTip, kBlank}},
      {"older than 8191 samples", 20000.0, 20000 + 8400, {kTip, kBlank}},
      {"no sync amplitude", 20000.0, now, {kBlank, kBlank}},
      {"before the stream", 0.0, now, {kTip, kBlank}},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), now, {kTip, kBlank}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only now moves; the samples in the ring stay as they were, so the separator must judge by
    // the counter.
    rings.now = c.now;
    const int before = sep.current;
    const Burst b = sep.take(rings, c.start, {0, 10, 1}, 1, c.levels);
    EXPECT_FALSE(b.valid);
    EXPECT_EQ(b.phasor, std::complex<float>(0, 0));
    // A line that cannot be taken still uses up one of the five slots. Otherwise the rows around
    // it would move together and be combed as neighbours.
    EXPECT_EQ(sep.current, (before + 1) % 5);
    EXPECT_FALSE(sep.newest().taken);
    sep.refer({});
    // The next line comes; the missing one is drawn opaque black.
    sep.pass({0, 11, 1});
    ASSERT_TRUE(sep.draw(row.data()));
    for (uint32_t px : row) ASSERT_EQ(rgba(px), (Rgba{0, 0, 0, 255}));
  }
  rings.now = now;
  // The counter-check: with now restored, the same line is taken, so the ring's contents did not
  // cause the failures above.
  EXPECT_TRUE(sep.take(rings, 20000.0, {0, 10, 1}, 1, {kTip, kBlank}).valid);
}

TEST_F(Separator, BurstPhaseIsInTheFreeRunningOscillatorsFrame) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    for (double psi : {0.7, -2.5}) {
      SCOPED_TRACE(testing::Message() << std->name << " " << psi);
      sep.set_std(*std);
      // An arbitrary start: a phase measured from the line start would be wrong here.
      const int64_t start = 30011;
      line_signal(start, *std, 0.3f, psi);
      const Burst b = sep.take(rings, double(start), {0, 10, 1}, 1, {kTip, kBlank});
      ASSERT_TRUE(b.valid);
      // A real cosine splits evenly between positive and negative frequency, so an amplitude of
      // 0.3 gives a phasor of 0.15.
      EXPECT_NEAR(std::abs(b.phasor), 0.15, 0.01);
      // The remainder wraps the difference into -pi to pi, so phases on either side of the wrap
      // still compare as close.
      EXPECT_NEAR(std::remainder(std::arg(b.phasor) - psi, kTwoPi), 0.0, 0.02);

      // The notch path measures the same burst in the same frame.
      PictureFilters pf(kRate, true);
      pf.set_std(*std);
      SampleRings notch_rings;
      // The filters count samples from the first one they are given, so the signal must begin at
      // sample 0 for its phase to agree with the ring above.
      std::vector<float> x(size_t(start + 1400)), sync(x.size());
      for (size_t n = 0; n < x.size(); ++n)
        x[n] = kBlank + 0.3f * float(std::cos(kTwoPi * std::fmod(double(n) * std->fsc_hz / kRate, 1.0) + psi));
      for (size_t at = 0; at < x.size(); at += 512)
        pf.run(notch_rings, x.data() + at, std::min<size_t>(512, x.size() - at), sync.data() + at, false);
      // The filters advance written; now has to be moved by the caller before a burst is read.
      notch_rings.now = notch_rings.written;
      const Burst nb = pf.burst(notch_rings, double(start));
      ASSERT_TRUE(nb.valid);
      EXPECT_NEAR(std::remainder(std::arg(nb.phasor) - psi, kTwoPi), 0.0, 0.05);
    }
  }
}

TEST_F(Separator, LumaLowPassRebuildsOnlyForARealChange) {
  sep.set_luma_mhz(5.0f);
  ASSERT_TRUE(sep.luma_on);
  const auto five = sep.luma_lowpass;
  sep.set_luma_mhz(5.05f);
  EXPECT_EQ(sep.luma_lowpass, five);
  // The kept value is the one the filter was built for, not the one last asked for, so small steps
  // add up until they count as a change.
  EXPECT_EQ(sep.luma_mhz, 5.0f);
  sep.set_luma_mhz(5.2f);
  EXPECT_NE(sep.luma_lowpass, five);
  EXPECT_EQ(sep.luma_mhz, 5.2f);
  sep.set_luma_mhz(0);
  EXPECT_FALSE(sep.luma_on);
  // A new standard must not switch the low-pass on again by itself.
  sep.set_std(kPal);
  EXPECT_FALSE(sep.luma_on);
}

TEST_F(Separator, ReferTurnsTheBurstOntoThePositiveIAxis) {
  struct Case {
    bool vswitch;
    double offset;  // chroma phase minus the locked burst phase
    float want_i, want_q;
  } const cases[] = {
      {false, 0.0, 0.2f, 0.0f},
      {true, 0.0, 0.2f, 0.0f},
      {false, 0.5, float(0.2 * std::cos(0.5)), float(0.2 * std::sin(0.5))},
      {true, 0.5, float(0.2 * std::cos(0.5)), float(-0.2 * std::sin(0.5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vswitch << " " << c.offset);
    LineSeparator::Line& l = put(0, 5, 1, 0.5f, 0, 0);
    l.phase0 = 0.3;
    // The burst's angle on this line is the locked phase plus the line's own phase0, 1.0 + 0.3.
    // Chroma at that angle must land on (0.2, 0); an offset of 0.5 must remain after the turn,
    // mirrored in Q when vswitch is set.
    const double theta = 1.0 + 0.3 + c.offset;
    std::fill(l.chroma_i.begin(), l.chroma_i.end(), float(0.2 * std::cos(theta)));
    std::fill(l.chroma_q.begin(), l.chroma_q.end(), float(0.2 * std::sin(theta)));
    LineColour colour;
    colour.on = true;
    colour.phase = 1.0;
    colour.vswitch = c.vswitch;
    colour.level = 0.15f;
    sep.refer(colour);
    EXPECT_NEAR(l.chroma_i[100], c.want_i, 1e-6);
    EXPECT_NEAR(l.chroma_q[100], c.want_q, 1e-6);
    EXPECT_TRUE(l.coloured);
    // 1.6 * 0.5375 = 0.86 MHz is 0.215 of the 4 MHz white, the nominal burst. Dividing by the
    // measured level, corrected for the interpolator's loss, gives saturation 1.
    EXPECT_NEAR(l.chroma_gain, 1.6f * 0.5375f / (0.15f * sep.interp_gain), 1e-5);
  }
}

TEST_F(Separator, CombMixesMatchingNeighboursOnly) {
  const float y = 0.5f, ci = 0.2f, cq = -0.1f;
  struct Case {
    char const* what;
    int64_t gen_above, gen_below;
    float low_above, low_below;
    float want_i;  // out_i at every point
  } const cases[] = {
      {"three equal lines", 1, 1, y, y, ci},
      {"neighbours of another generation", 2, 2, y, y, 0},
      {"brightness 0.3 of white apart", 1, 1, y + 0.3f, y - 0.3f, 0},
      {"below of another generation, above equal", 1, 2, y, y, ci},
  };
  // A neighbour counts only with the same generation and similar brightness: 0.3 of white apart
  // gives weight 1.5 - 5 * 0.3 = 0. With no weight on either side the colour goes to zero; one
  // good neighbour is enough to keep it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sep.set_std(kNtsc);
    put(0, 9, c.gen_above, y, ci, cq, true, c.low_above);
    put(0, 10, 1, y, ci, cq);
    put(0, 11, c.gen_below, y, ci, cq, true, c.low_below);
    ASSERT_TRUE(sep.draw(row.data()));
    for (int j = 0; j < sep.len; ++j) {
      ASSERT_NEAR(sep.out_i[size_t(j)], c.want_i, 1e-6) << j;
      ASSERT_NEAR(sep.out_q[size_t(j)], c.want_i * cq / ci, 1e-6) << j;
      // The luma loses the line's own colour in every case.
      const float remod = 2 * (sep.cos_table[size_t(j)] * ci - sep.sin_table[size_t(j)] * cq);
      ASSERT_NEAR(sep.luma[size_t(j)], y - remod, 1e-5) << j;
    }
  }
}

// The separation as plainly written, one point at a time.
void plain_separate(LineSeparator const& sep, LineSeparator::Line const* a,
                    LineSeparator::Line const& line, LineSeparator::Line const* b,
                    std::vector<float>& luma, std::vector<float>& out_i, std::vector<float>& out_q) {
  float const* r = line.rotation;
  for (size_t k = 0; k < size_t(sep.len); ++k) {
    const float c0i = line.chroma_i[k], c0q = line.chroma_q[k];
    float wa = 0, wb = 0, ai = 0, aq = 0, bi = 0, bq = 0, da = 0, db = 0;
    if (a) {
      // Full weight up to 0.1 of white apart, none from 0.3 on; 0.2 apart gives 0.5. The constants
      // and the order of operations matter to the last bit, because the results are compared for
      // equality.
      wa = std::clamp(1.49999988f - 4.99999952f * std::fabs(line.low[k] - a->low[k]), 0.0f, 1.0f);
      ai = a->chroma_i[k], aq = a->chroma_q[k];
      // The smaller distance to the neighbour's chroma or to its negative, so a neighbour of
      // opposite sign is not counted as unlike.
      da = std::min((c0i - ai) * (c0i - ai) + (c0q - aq) * (c0q - aq),
                    (c0i + ai) * (c0i + ai) + (c0q + aq) * (c0q + aq));
    }
    if (b) {
      wb = std::clamp(1.49999988f - 4.99999952f * std::fabs(line.low[k] - b->low[k]), 0.0f, 1.0f);
      bi = b->chroma_i[k], bq = b->chroma_q[k];
      db = std::min((c0i - bi) * (c0i - bi) + (c0q - bq) * (c0q - bq),
                    (c0i + bi) * (c0i + bi) + (c0q + bq) * (c0q + bq));
    }
    // Each weight is multiplied by the other side's distance, which favours the neighbour closer
    // in colour: with da = 0 and db = 0.0081 the line above gets 0.009 against 0.0009. The small
    // constant also keeps a lone neighbour's weight above zero, as the missing side's distance is
    // 0.
    const float ka = wa * (db + 0.0009f), kb = wb * (da + 0.0009f);
    // Without neighbours both weights are 0; the floor avoids dividing by zero, and m = 0 then
    // leaves the line's own chroma.
    const float inv = 1.0f / std::max(ka + kb, 1e-12f);
    const float ni = (ka * ai + kb * bi) * inv, nq = (ka * aq + kb * bq) * inv;
    const float m = std::max(wa, wb);
    // At full weight the result is half the line and half its neighbours: 0.2 beside 0.1 gives
    // 0.15.
    const float ci = c0i + (ni - c0i) * 0.5f * m, cq = c0q + (nq - c0q) * 0.5f * m;
    // Turns the mixed chroma from the burst's frame back to the oscillator's, where the tables can
    // subtract it from the composite.
    const float re = ci * r[0] + cq * r[2], im = cq * r[3] - ci * r[1];
    luma[k] = line.y[k] + 2 * (sep.sin_table[k] * im - sep.cos_table[k] * re);
    // Unmatched colour normally fades with m; a calm line keeps it in full.
    const float out = line.calm.gain > 0 ? 1.0f : m;
    out_i[k] = ci * out;
    out_q[k] = cq * out;
  }
}

TEST_F(Separator, SeparationGivesThePlainLoopsBitsForEveryNeighbourCase) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.4f, 0.4f);
  LineSeparator::Line lines[3];
  for (auto& l : lines) {
    for (auto* v : {&l.y, &l.low, &l.chroma_i, &l.chroma_q}) {
      v->resize(size_t(sep.len));
      for (float& x : *v) x = u(rng);
    }
    l.rotation[0] = 0.8f, l.rotation[1] = -0.6f, l.rotation[2] = 0.6f, l.rotation[3] = 0.8f;
  }
  // Neighbours close in brightness at some points, so that every weight
  // from 0 to 1 occurs, and a NaN to follow through the choices.
  for (size_t k = 0; k < lines[0].low.size(); k += 3) lines[0].low[k] = lines[1].low[k] + 0.05f;
  lines[2].chroma_i[7] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> luma(size_t(sep.len)), oi(luma.size()), oq(luma.size());
  // The bits choose the case: 4 adds the line above, 2 the line below, 1 a calm gain. Which = 0 is
  // a lone line.
  for (int which = 0; which < 8; ++which) {
    SCOPED_TRACE(which);
    LineSeparator::Line const* a = which & 4 ? &lines[0] : nullptr;
    LineSeparator::Line const* b = which & 2 ? &lines[2] : nullptr;
    lines[1].calm.gain = which & 1 ? 0.5f : 0.0f;
    sep.separate(a, lines[1], b);
    plain_separate(sep, a, lines[1], b, luma, oi, oq);
    for (size_t k = 0; k < luma.size(); ++k) {
      // NaN never equals itself, so both sides must agree on where it is before the values are
      // compared.
      ASSERT_EQ(std::isnan(sep.luma[k]), std::isnan(luma[k])) << k;
      if (std::isnan(luma[k])) continue;
      ASSERT_EQ(sep.luma[k], luma[k]) << k;
      ASSERT_EQ(sep.out_i[k], oi[k]) << k;
      ASSERT_EQ(sep.out_q[k], oq[k]) << k;
    }
  }
}

TEST_F(Separator, FirstRowOfAFieldUsesTheLineBelowAlone) {
  // The slot above is filled but holds no samples, as at the top of a field.
  sep.pass({0, -1, 1});
  put(0, 0, 1, 0.5f, 0.2f, 0);
  put(0, 1, 1, 0.5f, 0.1f, 0);
  ASSERT_TRUE(sep.draw(row.data()));
  EXPECT_NEAR(sep.out_i[400], 0.15f, 1e-6);  // half way to the line below
}

TEST_F(Separator, RowsOfDifferentFieldsOrSpacingAreNotDrawn) {
  put(0, 10, 1, 0.5f, 0, 0);
  // A field change between the two rows: row 10 has no valid line below and is refused. Rows 11
  // and 13 below share a field but lie two apart where NTSC needs one.
  put(1, 11, 1, 0.5f, 0, 0);
  EXPECT_FALSE(sep.draw(row.data()));
  put(1, 13, 1, 0.5f, 0, 0);
  EXPECT_FALSE(sep.draw(row.data()));
  // Refused rows leave the target alone, unlike missing lines, which are painted black.
  EXPECT_EQ(row[0], 0x12345678u);
}

TEST_F(Separator, PalAveragesOnlyWithTheRowJustAbove) {
  sep.set_std(kPal);
  struct Case {
    char const* what;
    int64_t last_row;
    float want;
  } const cases[] = {{"row drawn just before", 9, (0.2f + 0.6f) / 2}, {"after a gap", 7, 0.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Five rows fill all the slots; with a delay of two, row 10 is the one due. Equal chroma
    // everywhere means the comb itself changes nothing.
    for (int r = 8; r <= 12; ++r) put(0, r, 1, 0.5f, 0.2f, 0);  // draws row 10
    std::fill(sep.prev_chroma_i.begin(), sep.prev_chroma_i.end(), 0.6f);
    sep.last_field = 0;
    sep.last_row = c.last_row;
    sep.prev_coloured = true;
    ASSERT_TRUE(sep.draw(row.data()));
    EXPECT_NEAR(sep.out_i[400], c.want, 1e-6);
    // The line's own chroma is kept, not the average, so old rows do not trail down the picture.
    EXPECT_NEAR(sep.prev_chroma_i[400], 0.2f, 1e-6);
  }
}

TEST_F(Separator, CalmColourBlendsOnlyAfterACalmRowJustAbove) {
  struct Case {
    char const* what;
    int64_t last_row;
    float want;
  } const cases[] = {{"continues", 9, 0.9f + (0.2f - 0.9f) * 0.5f}, {"after a gap", 8, 0.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(0, 10, 1, 0.5f, 0.2f, 0).calm = {0.5f, 1};
    put(0, 11, 1, 0.5f, 0.2f, 0);
    std::fill(sep.calm_i.begin(), sep.calm_i.end(), 0.9f);
    sep.last_field = 0;
    sep.last_row = c.last_row;
    sep.prev_coloured = sep.prev_calm = true;
    // Draws row 10, so only a last_row of 9 continues the blend: 0.9 + (0.2 - 0.9) * 0.5 = 0.55.
    ASSERT_TRUE(sep.draw(row.data()));
    EXPECT_NEAR(sep.out_i[400], c.want, 1e-5);
  }
}

TEST_F(Separator, TakenLineWithoutColourIsGrey) {
  put(0, 10, 1, 0.5f, 0.3f, 0.3f, false);
  put(0, 11, 1, 0.5f, 0, 0);
  ASSERT_TRUE(sep.draw(row.data()));
  // The stored chroma of 0.3 is ignored, and the flat level survives the grey low-pass right up to
  // both edges.
  for (uint32_t px : row) ASSERT_EQ(rgba(px), (Rgba{127, 127, 127, 255}));
}

TEST_F(Separator, GreyRowsAreLowPassedAtThreeMegahertz) {
  // A one-point spike in y spreads over its neighbours and loses height.
  LineSeparator::Line& l = put(0, 10, 1, 0.0f, 0, 0, false);
  l.y[400] = 1.0f;
  put(0, 11, 1, 0.5f, 0, 0);
  ASSERT_TRUE(sep.draw(row.data()));
  // Pixel x shows grid point kLead + x.
  const int peak = rgba(row[400 - LineSeparator::kLead]).r;
  EXPECT_GT(peak, 40);
  EXPECT_LT(peak, 200);
  EXPECT_GT(rgba(row[401 - LineSeparator::kLead]).r, 0);
  // A hundred points away the filter no longer reaches.
  EXPECT_EQ(rgba(row[300 - LineSeparator::kLead]).r, 0);
}

TEST_F(Separator, PaintClampsAndTruncates) {
  struct Case {
    float y;
    int byte;
  } const cases[] = {
      {1.0f, 255}, {1.7f, 255}, {-0.2f, 0}, {0.5f, 127}, {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  std::fill(sep.out_i.begin(), sep.out_i.end(), 0.0f);
  std::fill(sep.out_q.begin(), sep.out_q.end(), 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    std::vector<float> luma(size_t(sep.len), c.y);
    sep.paint(row.data(), luma.data(), 1.0f);
    EXPECT_EQ(rgba(row[0]), (Rgba{c.byte, c.byte, c.byte, 255}));
  }
}

TEST_F(Separator, PaintGivesEveryPixelTheColourConversionsBytes) {
  // Widths with and without a remainder of four pixels.
  for (int width : {720, 717}) {
    SCOPED_TRACE(width);
    LineSeparator s(kRate, width, colour_filter);
    s.set_std(kNtsc);
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(-0.6f, 1.4f);
    std::vector<float> luma(size_t(s.len));
    for (size_t k = 0; k < luma.size(); ++k) {
      luma[k] = u(rng);
      s.out_i[k] = u(rng) - 0.4f;
      s.out_q[k] = u(rng) - 0.4f;
    }
    // Lands on pixel 5, inside the part handled four pixels at a time.
    luma[size_t(LineSeparator::kLead + 5)] = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint32_t> out(static_cast<size_t>(width));
    s.paint(out.data(), luma.data(), 0.8f);
    for (int x = 0; x < width; ++x) {
      const size_t p = size_t(LineSeparator::kLead + x);
      ASSERT_EQ(out[size_t(x)], yuv_pixel(luma[p], -s.out_i[p] * 0.8f, -s.out_q[p] * 0.8f)) << x;
    }
  }
}

}  // namespace
}  // namespace zk
