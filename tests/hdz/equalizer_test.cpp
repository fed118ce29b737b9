// The equalizer and the framer of the HDZero front end, on records built
// here: channel estimate, combination, polarity, shares, readability,
// frame starts, mode vote and cell decisions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "hdz/frontend.h"

namespace hdz {
namespace {

using cf = std::complex<float>;

// 112 grid positions of eight bins make 896 coefficients. The magnitude has one entry more, so
// that the last position also has a right neighbour to interpolate to.
struct Estimate {
  float magnitude[113], cosine[112], sine[112], coef_re[896], coef_im[896], weight[896];
};

// Squared-pilot sums of a channel H_l, count 4 at every grid position.
struct Pilots {
  float re[112], im[112], count[112];
  // Squaring removes the sign: H and -H give the same sums, so an estimate from them can find the
  // channel only up to one sign. A gain of 2 is stored as 2 * 2 * 4 = 16 with a count of 4.
  explicit Pilots(std::vector<std::complex<double>> const& h) {
    for (int l = 0; l < 112; ++l) {
      const std::complex<double> w = h[static_cast<size_t>(l)] * h[static_cast<size_t>(l)] * 4.0;
      re[l] = static_cast<float>(w.real());
      im[l] = static_cast<float>(w.imag());
      count[l] = 4;
    }
  }
};

// The estimate points to no outside data, so the pilots may go away after the call, as the
// temporaries in the tests below do.
std::unique_ptr<Estimate> estimate(Pilots const& p, float dc_bins, Band band) {
  auto e = std::make_unique<Estimate>();
  channel_gain(p.re, p.im, p.count, dc_bins, band, e->magnitude, e->cosine, e->sine, e->coef_re,
               e->coef_im, e->weight);
  return e;
}

std::vector<std::complex<double>> flat(double gain = 1.0) {
  return std::vector<std::complex<double>>(112, gain);
}

// With a count of 0 there is nothing to divide by, and the result must still be a usable gain of 1
// and no not-a-number. The null pointer asks for no weights.
TEST(ChannelGain, NoPilotsMeansUnitGain) {
  float zero[112] = {};
  Estimate e;
  channel_gain(zero, zero, zero, 0.0f, Band::wide, e.magnitude, e.cosine, e.sine, e.coef_re,
               e.coef_im, nullptr);
  for (int l = 0; l < 112; ++l) {
    EXPECT_FLOAT_EQ(e.magnitude[l], 1.0f);
    EXPECT_FLOAT_EQ(e.cosine[l], 1.0f);
    EXPECT_FLOAT_EQ(e.sine[l], 0.0f);
  }
  for (int i = 0; i < 896; ++i) {
    EXPECT_NEAR(e.coef_re[i], 1.0f, 1e-6);
    EXPECT_NEAR(e.coef_im[i], 0.0f, 1e-6);
  }
}

TEST(ChannelGain, RepairsOnlyThePositionOnTheZeroFrequency) {
  struct Case {
    float dc_bins;
    int spoiled;
    bool repaired;
  };
  // Only the second case expects a repair. With an offset of 0, position 56 keeps its spoiled
  // value, and so do the last position at 440 and the first at -443, which have a neighbour on one
  // side only.
  for (Case c : {Case{0.0f, 56, false}, Case{4.0f, 56, true}, Case{440.0f, 111, false}, Case{-443.0f, 0, false}}) {
    auto h = flat(2.0);
    h[static_cast<size_t>(c.spoiled)] = std::complex<double>(0.1, 0.3);
    auto e = estimate(Pilots(h), c.dc_bins, Band::wide);
    // An unrepaired position shows its own gain, the root of |h * h|: for 0.1 + 0.3i that is about
    // 0.316, far from the 2.0 of its neighbours.
    EXPECT_NEAR(e->magnitude[c.spoiled], c.repaired ? 2.0 : std::sqrt(std::abs(h[static_cast<size_t>(c.spoiled)] * h[static_cast<size_t>(c.spoiled)])), 1e-4)
        << c.dc_bins;
    // The extra entry repeats the last position, so the interpolation beyond it stays level.
    EXPECT_FLOAT_EQ(e->magnitude[112], e->magnitude[111]);
    if (c.repaired) {
      EXPECT_NEAR(e->cosine[c.spoiled], 1.0f, 1e-4);
      EXPECT_NEAR(e->sine[c.spoiled], 0.0f, 1e-4);
    }
  }
}

// z_l times conj(H_l) has one sign along the whole grid.
void expect_one_sign(Estimate const& e, std::vector<std::complex<double>> const& h) {
  // For unit vectors this is 1 when they agree and -1 when they are opposite, so h must have
  // magnitude 1. Either sign is accepted at position 0, since the squared pilots cannot tell them
  // apart, but the rest must follow it.
  const double first = e.cosine[0] * h[0].real() + e.sine[0] * h[0].imag();
  for (int l = 0; l < 112; ++l) {
    const double d = e.cosine[l] * h[static_cast<size_t>(l)].real() + e.sine[l] * h[static_cast<size_t>(l)].imag();
    EXPECT_NEAR(d * (first > 0 ? 1 : -1), 1.0, 1e-3) << l;
  }
}

TEST(ChannelGain, KeepsOneSignAlongTheGrid) {
  struct Case {
    Band band;
    double step;  // channel phase step between grid positions
  };
  // Steps that alternate around their mean: in the narrow band the mean
  // step (1.45 rad, with turns of up to 1.65 rad past a quarter turn) is
  // taken out before the sign test.
  for (Case c : {Case{Band::wide, 0.3}, Case{Band::wide, -1.2}, Case{Band::narrow, 1.45}, Case{Band::narrow, -1.45}}) {
    std::vector<std::complex<double>> h(112);
    double phase = 0.7;
    for (int l = 0; l < 112; ++l) {
      h[static_cast<size_t>(l)] = std::polar(1.0, phase);
      // With a mean of 1.45 the steps are 1.25 and 1.65 rad in turn. A quarter turn is 1.571, so a
      // sign test without the mean taken out would flip at each step of 1.65.
      phase += c.band == Band::narrow ? c.step + (l % 2 ? 0.2 : -0.2) : c.step;
    }
    auto e = estimate(Pilots(h), 0.0f, c.band);
    expect_one_sign(*e, h);
  }
}

TEST(ChannelGain, InterpolatesBetweenGridPositions) {
  std::vector<std::complex<double>> h(112);
  for (int l = 0; l < 112; ++l) h[static_cast<size_t>(l)] = std::polar(1.0 + 0.01 * l, 0.2 * l);
  auto e = estimate(Pilots(h), 0.0f, Band::wide);
  // The common sign is free, so it is read off position 0, where the channel is exactly 1.
  const float sign = e->cosine[0] > 0 ? 1.0f : -1.0f;
  // Stops at 888 = 111 * 8, because the last position has no right neighbour and its bins only
  // hold its own phase.
  for (int i = 0; i < 888; ++i) {
    const double pos = i / 8.0;
    const std::complex<double> want = std::polar(1.0 + 0.01 * pos, 0.2 * pos);
    // The coefficient undoes the channel, so its inverse is the interpolated channel itself.
    const std::complex<double> got = 1.0 / std::complex<double>(e->coef_re[i], e->coef_im[i]);
    EXPECT_NEAR(std::abs(got - static_cast<double>(sign) * want), 0.0, 2e-3) << i;
  }
  for (int l = 0; l < 112; ++l) EXPECT_NEAR(e->weight[8 * l], e->magnitude[l] * e->magnitude[l], 1e-5);
}

// ---- equalize_symbol on symbols built here ----

constexpr float kLevels[4] = {-0.894427f, -0.447214f, 0.447214f, 0.894427f};

// Indexed by bin number: bin 69 is element 0 and bin 957 is element 888. at() does not check its
// argument.
struct Symbol {
  std::vector<cf> cells = std::vector<cf>(889);  // bins 69..957
  cf& at(int bin) { return cells[static_cast<size_t>(bin - 69)]; }
};

// Continual pilots with their signs, and `value(bin)` everywhere else.
template <class F>
Symbol make_symbol(F value) {
  Symbol s;
  // The value is asked for in rising bin order and for pilot bins too, so the random draws do not
  // depend on where the pilots are.
  for (int i = 69; i <= 957; ++i) s.at(i) = value(i);
  // Written last, over the values just filled in. The table counts from bin 513, and the sign of
  // each pilot is what shows later whether its half arrived inverted.
  for (int m = 0; m < 24; ++m) s.at(PILOTS[m] + 513) = cf(1.3f * PILOT_SIGNS[m], 0.0f);
  return s;
}

Symbol random_qam(uint32_t seed) {
  std::mt19937 rng(seed);
  return make_symbol([&](int) { return cf(kLevels[rng() & 3], kLevels[rng() & 3]); });
}

TEST(EqualizeSymbol, TwoAntennasWithOppositeSignsInOneHalfAdd) {
  FrontEnd fe(0.0, 8, 2, Band::wide);
  Symbol a = random_qam(1);
  Symbol b = a;
  // Both antennas can share the pilot sums, because squaring hides this inversion. If it went
  // unnoticed, equal weights would give (a - a) / 2 = 0 in the lower half.
  for (int i = 69; i < 513; ++i) b.at(i) = -b.at(i);  // lower half arrives inverted on B
  Pilots p(flat());
  float noise[2] = {0.01f, 0.01f};
  // Holds pointers into b, p and noise, so these must outlive the call.
  FrontEnd::SecondIn second{b.cells.data(), p.re, p.im, noise};
  fe.equalize_symbol(0, a.cells.data(), p.re, p.im, p.count, &second, 0.0f);
  for (int i = 69; i <= 957; ++i) {
    // The combination is a weighted mean and not a sum: two equal copies give back the cell
    // itself.
    EXPECT_NEAR(std::abs(fe.eq_cells[static_cast<size_t>(i)] - a.at(i)), 0.0f, 1e-4) << i;
  }
}

TEST(EqualizeSymbol, InvertedContinualPilotsTurnTheirHalf) {
  for (int half : {0, 1}) {
    FrontEnd fe(0.0, 8, 1, Band::wide);
    Symbol a = random_qam(2);
    Symbol sent = a;
    for (int i = 69; i <= 957; ++i) {
      // Turns bins below 513 for half 0 and the bins from 513 on for half 1, continual pilots
      // included.
      if ((i < 513) == (half == 0)) a.at(i) = -a.at(i);
    }
    Pilots p(flat());
    const auto eq = fe.equalize_symbol(0, a.cells.data(), p.re, p.im, p.count, nullptr, 0.0f);
    // The scale brings the mean power to 1, and a negative scale turns an inverted half back. The
    // cells in eq_cells stay as received until a user applies the scale.
    const float norm = 1.0f / std::sqrt(static_cast<float>(fe.eq_power));
    EXPECT_FLOAT_EQ(eq.scale_low, half == 0 ? -norm : norm);
    EXPECT_FLOAT_EQ(eq.scale_high, half == 1 ? -norm : norm);
    // Decisions on the scaled cells match the sent ones.
    for (int i : {100, 400, 512, 513, 700, 956}) {
      const float sc = i < 513 ? eq.scale_low : eq.scale_high;
      const cf got = fe.eq_cells[static_cast<size_t>(i)] * sc;
      const cf want = sent.at(i) * norm;
      EXPECT_EQ(got.real() > 0, want.real() > 0) << i;
      EXPECT_EQ(got.imag() > 0, want.imag() > 0) << i;
    }
  }
}

TEST(EqualizeSymbol, SharesTellDataFromAxesAndDiagonals) {
  struct Case {
    const char* name;
    // Bounds of -1 and 2 leave the inner share unchecked, as a share lies between 0 and 1. The
    // axis figure runs from -1, no cell near an axis, to 1, each cell near one.
    float inner_lo, inner_hi, axis_lo, axis_hi;
  };
  std::mt19937 rng(5);
  const float pi = std::numbers::pi_v<float>;
  // The three generators share rng, so a change to the order of the runs below changes the symbols
  // of the later ones.
  auto on_axes = [&](int) { return std::polar(1.0f, pi / 2 * static_cast<float>(rng() & 3)); };
  auto on_diagonals = [&](int) { return std::polar(1.0f, pi / 4 + pi / 2 * static_cast<float>(rng() & 3)); };
  std::uniform_real_distribution<float> turn(-pi, pi);
  auto any_phase = [&](int) { return std::polar(1.0f, turn(rng)); };
  struct Run {
    Case c;
    Symbol s;
  };
  // For 16-QAM a quarter of the cells is inner, half of the real parts times half of the imaginary
  // ones. Its points nearest an axis stand at atan(0.5), about 26.6 degrees. With any phase, half
  // of the circle is near an axis, which gives 0.
  std::vector<Run> runs = {
      // No 16-QAM point lies within 22.5 degrees of an axis.
      {{"16-QAM", 0.2f, 0.3f, -1.0f, -0.95f}, random_qam(3)},
      {{"any phase", -1, 2, -0.1f, 0.1f}, make_symbol(any_phase)},
      {{"axes", -1, 2, 0.95f, 1.0f}, make_symbol(on_axes)},
      {{"diagonals", -1, 2, -1.0f, -0.95f}, make_symbol(on_diagonals)},
  };
  for (auto& r : runs) {
    FrontEnd fe(0.0, 8, 1, Band::wide);
    Pilots p(flat());
    const auto eq = fe.equalize_symbol(0, r.s.cells.data(), p.re, p.im, p.count, nullptr, 0.0f);
    EXPECT_GE(eq.shares.inner, r.c.inner_lo) << r.c.name;
    EXPECT_LE(eq.shares.inner, r.c.inner_hi) << r.c.name;
    EXPECT_GE(eq.shares.axis, r.c.axis_lo) << r.c.name;
    EXPECT_LE(eq.shares.axis, r.c.axis_hi) << r.c.name;
  }
}

TEST(EqualizeSymbol, PowerErrorAndSharesAreThePlainSums) {
  // The sums run in partial sums: the power and the error within 1e-5 of
  // the plain sums, the shares (counts of whole weights) exactly.
  Layout const& lay = layout();
  std::mt19937 rng(8);
  std::normal_distribution<float> g(0.0f, 0.08f);
  for (int antennas : {1, 2}) {
    SCOPED_TRACE(antennas);
    FrontEnd fe(0.0, 8, antennas, Band::wide);
    // The scatter of 0.08 moves cells off their levels, so that the error sum is not zero. Antenna
    // B gets its own random data, which is enough here because only the sums over the combined
    // cells are checked.
    Symbol a = make_symbol([&](int) { return cf(kLevels[rng() & 3] + g(rng), kLevels[rng() & 3] + g(rng)); });
    Symbol b = make_symbol([&](int) { return cf(kLevels[rng() & 3] + g(rng), kLevels[rng() & 3] + g(rng)); });
    Pilots p(flat());
    float noise[2] = {0.01f, 0.02f};
    FrontEnd::SecondIn second{b.cells.data(), p.re, p.im, noise};
    const auto eq = fe.equalize_symbol(0, a.cells.data(), p.re, p.im, p.count,
                                       antennas == 2 ? &second : nullptr, 0.0f);
    double power = 0.0;
    // A weighted mean over the cells before scaling, while the error and the shares below are
    // taken after it.
    for (int i = 0; i < 1024; ++i) power += lay.data_weight[i] * std::norm(std::complex<double>(fe.eq_cells[static_cast<size_t>(i)]));
    power /= lay.data_count;
    EXPECT_NEAR(fe.eq_power, power, 1e-5 * power);
    double err = 0.0;
    int inner = 0, own_inner = 0, axis = 0;
    for (int i = 69; i <= 957; ++i) {
      if (!lay.common[i]) continue;
      // Each half has its own scale, so the border at 513 must be the one the equalizer uses.
      const cf c = fe.eq_cells[static_cast<size_t>(i)] * (i < 513 ? eq.scale_low : eq.scale_high);
      const float x = std::abs(c.real()), y = std::abs(c.imag());
      const float lx = x > 0.67f ? 0.894f : 0.447f, ly = y > 0.67f ? 0.894f : 0.447f;
      err += double(x - lx) * (x - lx) + double(y - ly) * (y - ly);
      inner += c.real() > -0.67f && c.real() <= 0.67f && c.imag() > -0.67f && c.imag() <= 0.67f;
      own_inner += std::max(x, y) <= 0.67f;  // the first symbol: its power is the mean
      axis += std::min(x, y) < 0.41421357f * std::max(x, y);
    }
    const float n = static_cast<float>(lay.common_count);
    EXPECT_NEAR(eq.error_sum, err, 1e-5 * err);
    EXPECT_EQ(eq.shares.inner, static_cast<float>(inner) / n);
    EXPECT_EQ(eq.shares.own_inner, static_cast<float>(own_inner) / n);
    // Maps a share of 0..1 to -1..1; a quarter of the cells near an axis gives -0.5. The steps are
    // the same as in the expected result, since the comparison is exact.
    EXPECT_EQ(eq.shares.axis, 2.0f * (static_cast<float>(axis) / n) - 1.0f);
  }
}

TEST(SymbolKinds, LoudnessNeedsBothNeighboursOnEachSide) {
  FrontEnd fe(0.0, 1, 1, Band::wide);  // eq_delay 1
  ASSERT_EQ(fe.eq_delay, 1);
  // The ring holds the newest record b and three before it; symbol b - 1
  // is equalized and its neighbour b + 1 has not come yet.
  auto& k = fe.kinds;
  // Each slot keeps the symbol's number next to its power, so an old entry in a reused slot can be
  // told from the one asked for. Symbol 2 would need symbol 4, so the answer is -1.
  for (uint64_t s = 0; s <= 3; ++s) k.powers[s % k.powers.size()] = {s, 2.0f};
  EXPECT_EQ(k.loudness(2), -1.0f);

  FrontEnd wide(0.0, 8, 1, Band::wide);
  auto& w = wide.kinds;
  // Powers are the number plus one. The neighbours 1, 2, 4 and 5 of symbol 3 have 2, 3, 5 and 6,
  // whose middle two average 4, and 8 / 4 = 2.
  for (uint64_t s = 0; s <= 6; ++s) w.powers[s % w.powers.size()] = {s, 1.0f + static_cast<float>(s)};
  w.powers[3] = {3, 8.0f};
  EXPECT_FLOAT_EQ(w.loudness(3), 2.0f);  // 8 against the middle two of 2, 3, 5, 6
  // Symbol 1 has only symbol 0 before it, one short of the two needed.
  EXPECT_EQ(w.loudness(1), -1.0f);
  EXPECT_EQ(w.loudness(5), -1.0f);              // 7 not held
}

TEST(Readability, BadMoveMarkAndTimingRequests) {
  FrontEnd fe(0.0, 8, 1, Band::wide);
  fe.eq_apply(EqIn::kMoved, 3);  // watch move 3, readability counts at once
  const SymbolKinds::Shares unreadable{0.2f, 0.2f, 0.9f}, readable{0.25f, 0.25f, 0.0f};
  // Seven unreadable symbols are not yet enough; the eighth marks move 3 as bad. The watch is then
  // cleared, so a move is marked once.
  for (int s = 0; s < 7; ++s) fe.count_unread(static_cast<uint64_t>(s), unreadable);
  EXPECT_EQ(fe.bad_move.load(), 0u);
  fe.count_unread(7, unreadable);
  EXPECT_EQ(fe.bad_move.load(), 3u);
  EXPECT_EQ(fe.watched_move, 0u);
  int seen = 0;
  for (int s = 0; s < 200; ++s) {
    fe.count_unread(static_cast<uint64_t>(100 + s), readable);
    // The first request comes at a run of eight readable symbols and the next ones 64 apart. The
    // counter is compared at those points only.
    if (fe.good_run % 64 == 8) {
      ++seen;
      EXPECT_EQ(fe.timing_requests.load(), seen) << fe.good_run;
    }
  }
  EXPECT_EQ(seen, 4);  // good runs of 8, 72, 136 and 200
}

TEST(Readability, SettlingSymbolsAfterALockDoNotCount) {
  FrontEnd fe(0.0, 8, 1, Band::wide);
  fe.eq_apply(EqIn::kLock, 0);
  const SymbolKinds::Shares readable{0.25f, 0.25f, 0.0f};
  // The first 100 symbols after the lock leave the run at 0 although they are readable; number 101
  // is the first to count.
  for (int s = 0; s < 100; ++s) fe.count_unread(static_cast<uint64_t>(s), readable);
  EXPECT_EQ(fe.good_run, 0);
  fe.count_unread(100, readable);
  EXPECT_EQ(fe.good_run, 1);
}

TEST(Equalize, OlderBatchesAreSpentOnceNewerOnesHoldTheDelay) {
  FrontEnd fe(0.0, 8, 1, Band::wide);  // eq_delay 15
  std::vector<std::vector<EqIn>> spent;
  auto batch = [](size_t n) {
    std::vector<EqIn> b(n);
    for (auto& r : b) r.kind = EqIn::kUnlock;  // events: nothing to equalize
    return b;
  };
  fe.equalize(batch(10), {}, spent);
  // Only 10 records are newer than the first batch, fewer than the delay of 15, so it must be
  // kept.
  fe.equalize(batch(10), {}, spent);
  EXPECT_TRUE(spent.empty());
  fe.equalize(batch(5), {}, spent);  // newer: 5 + 10 = 15
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].size(), 10u);
  EXPECT_EQ(fe.eq_batches.size(), 2u);
  // Now 25 records are newer than the second batch and 20 newer than the third, so both are handed
  // back. The newest stays, as nothing comes after it.
  fe.equalize(batch(20), {}, spent);
  EXPECT_EQ(spent.size(), 3u);
  EXPECT_EQ(fe.eq_batches.size(), 1u);
}

// ---- The framer ----

TEST(Framer, ThresholdFollowsTheMedianQuality) {
  struct Case {
    float median, thr;
  };
  // A median of 0.258 puts the threshold at half of it. A low median of 0.05 does not bring it
  // below 0.1, and 0.5 gives 0.3.
  for (Case c : {Case{0.258f, 0.129f}, Case{0.05f, 0.1f}, Case{0.5f, 0.3f}}) {
    for (float d : {0.002f, -0.002f}) {
      FrontEnd fe(0.0, 8, 1, Band::wide);
      // With the same value in each slot, one new quality cannot move the median.
      std::fill(std::begin(fe.kinds.quality), std::end(fe.kinds.quality), c.median);
      FrontEnd::Equalized eq{1, 1, 743 * 0.01f, {c.thr + d, c.thr + d, 0.1f}};
      fe.frame_symbol(8, 0, eq);
      EXPECT_FLOAT_EQ(fe.kinds.median, c.median);
      // Only data-like symbols move the error power.
      EXPECT_EQ(static_cast<double>(fe.error_power) >= 0.0, d > 0) << c.median;
    }
  }
}

TEST(Framer, WholeFrames) {
  struct Case {
    uint64_t distance;
    Band band;
    bool whole;
  };
  // 426 and 284 are a half and a third of 852, and one symbol more is accepted for each. One less,
  // 425, is not. The largest uint64_t is what a difference that wrapped below zero looks like, and
  // an unknown band accepts no distance.
  for (Case c : {Case{852, Band::wide, true}, Case{853, Band::wide, true}, Case{284, Band::wide, true},
                 Case{285, Band::wide, true}, Case{426, Band::wide, true}, Case{427, Band::wide, true},
                 Case{300, Band::wide, false}, Case{425, Band::wide, false}, Case{268, Band::narrow, true},
                 Case{426, Band::narrow, false}, Case{0, Band::wide, false}, Case{~uint64_t{0}, Band::wide, false},
                 Case{852, static_cast<Band>(2), false}, Case{268, static_cast<Band>(2), false}}) {
    EXPECT_EQ(whole_frames(c.distance, c.band), c.whole) << c.distance;
  }
}

TEST(Framer, ModeVote) {
  ModeVote v{&k720p60, false, 0, {}};
  EXPECT_FALSE(v.told(k1080p30));
  EXPECT_FALSE(v.told(k1080p30));
  EXPECT_TRUE(v.told(k1080p30));  // the third vote
  EXPECT_EQ(v.current, &k1080p30);
  EXPECT_TRUE(v.settled);
  // Once settled, the 60th vote switches; agreeing frames take votes away.
  for (int k = 0; k < 59; ++k) EXPECT_FALSE(v.told(k720p60));
  EXPECT_FALSE(v.told(k1080p30));
  // 59 votes less the one taken away by the agreeing frame. Two more bring it to 60.
  EXPECT_EQ(v.votes[0], 58);
  EXPECT_FALSE(v.told(k720p60));
  EXPECT_TRUE(v.told(k720p60));
  EXPECT_EQ(v.current, &k720p60);

  ModeVote w{&k720p60, false, 0, {}};
  EXPECT_FALSE(w.told(k720p60));
  EXPECT_FALSE(w.told(k720p60));
  EXPECT_FALSE(w.settled);
  // Agreement settles the vote too, but told() returns false because the mode did not change.
  EXPECT_FALSE(w.told(k720p60));
  EXPECT_TRUE(w.settled);  // with the third agreeing frame
}

TEST(Framer, PictureStartMedian) {
  PictureStart p{{}, true, 19, 19, 0, 0};
  // Four values leave the start where it was; the fifth makes the median count.
  for (int v : {30, 25, 27, 21}) p.began(v);
  EXPECT_EQ(p.start, 19);  // fewer than five measurements
  p.began(24);
  EXPECT_EQ(p.start, 25);  // 21 24 25 27 30
  // Enough low values to push the older ones out of the median, which would then be 10 without the
  // floor of 19.
  for (int k = 0; k < 20; ++k) p.began(10);
  EXPECT_EQ(p.start, 19);  // never below the floor
}

TEST(Framer, TakeCellsDecidesEachHalfWithItsScale) {
  FrontEnd fe(0.0, 8, 1, Band::wide);
  auto const& lay = layout();
  struct Case {
    float x;
    unsigned bits;  // bit 0 and bit 2 of the real part
  };
  // Bit 0 is set above zero and bit 2 outside the inner levels. The edges are uneven: 0.67 is
  // still inner, -0.67 is already outer, and 0 counts as not positive.
  for (Case c : {Case{0.68f, 5}, Case{0.67f, 1}, Case{-0.67f, 4}, Case{-0.66f, 0}, Case{0.0f, 0}}) {
    for (int i = 0; i < 1024; ++i) fe.eq_cells[static_cast<size_t>(i)] = cf(i < 513 ? c.x : -c.x, 0.0f);
    // Back to the start of the frame, so each case writes its 823 bytes to the same place.
    fe.filled = 0;
    const float scale[2] = {1.0f, -1.0f};  // the upper half is turned back by its scale
    fe.take_cells(0, scale);
    ASSERT_EQ(fe.filled, 823u);
    for (int n = 0; n < 823; ++n) {
      const int bin = lay.cells[0][n];
      // The stored byte has the layout's code mixed in; a second XOR takes it out and leaves the
      // bare decisions. The imaginary part is 0 and adds no bits.
      EXPECT_EQ(static_cast<unsigned>(fe.frame[static_cast<size_t>(n)] ^ lay.xor_code[0][bin]), c.bits) << bin;
    }
  }
  // At most the frame's remaining bytes.
  fe.filled = static_cast<uint64_t>(frame_bytes(k720p60)) - 100;
  const float one[2] = {1, 1};
  // Only 100 bytes are free, less than a symbol brings, so the copy must stop at the frame's end
  // and not write past it.
  fe.take_cells(3, one);
  EXPECT_EQ(fe.filled, static_cast<uint64_t>(frame_bytes(k720p60)));
}

TEST(Framer, ToldModeMidFrameDropsTheFrame) {
  FrontEnd fe(0.0, 8, 1, Band::wide);
  fe.frame_open = 1;
  Osd& o = fe.link.osd;
  o.have_status = 1;
  o.repeats = 2;
  o.status[0] = 0x55;  // "960x720p60"
  // The packet count tells a new record from one already looked at: the same count gives false
  // below, and 8 makes the record be read again.
  o.packets = 7;
  EXPECT_TRUE(fe.told_by_status());
  // A change of mode in mid-frame closes the open frame and counts it as dropped. The search for
  // starts begins afresh, with the twelve low slots set and the picture start measured again.
  EXPECT_EQ(fe.frame_open, 0);
  EXPECT_EQ(fe.frames_dropped.load(), 1u);
  EXPECT_EQ(fe.told, &k960x720p60);
  EXPECT_EQ(fe.mode_out.load(), &k960x720p60);
  EXPECT_EQ(fe.start_slots, (1u << 12) - 1);
  EXPECT_TRUE(fe.picture_start.measuring);
  EXPECT_FALSE(fe.told_by_status());  // no new packet
  o.packets = 8;
  EXPECT_FALSE(fe.told_by_status());  // the same mode again
}

TEST(Status, Figures) {
  FrontEnd fe(0.0, 8, 1, Band::wide);
  auto s = fe.status();
  EXPECT_EQ(s.evm_db, 0.0);  // no data symbol yet
  EXPECT_FALSE(s.locked);
  fe.error_power = 0.01;
  fe.drift = 0.001;
  fe.ant_power[0] = 10.0f;
  fe.ant_power[1] = 10.0f;
  fe.noise_level[0] = 0.1f;
  fe.noise_level[1] = 0.1f;
  s = fe.status();
  // 10 * log10(0.01) = -20.
  EXPECT_NEAR(s.evm_db, -20.0, 1e-9);
  EXPECT_NEAR(s.clock_ppm, 0.001 * 946.969696969697, 1e-12);
  EXPECT_EQ(s.ant_snr_db[0], 0.0f);  // unlocked
  fe.locked = 1;
  s = fe.status();
  // A power of 10 over a noise level of 0.1 is 100, or 20 dB.
  EXPECT_NEAR(s.ant_snr_db[0], 20.0f, 1e-4);
  // The receiver was built for one antenna, so the second figure stays 0 although its power and
  // noise are filled in.
  EXPECT_EQ(s.ant_snr_db[1], 0.0f);  // beyond the antennas
}

}  // namespace
}  // namespace hdz
