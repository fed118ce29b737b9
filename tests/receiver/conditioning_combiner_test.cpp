// The two-antenna combiner: lag choice and memory, alignment across banks,
// the select and combining modes, the weak readings and the statistics.

#include "receiver/combiner.h"

#include "sim/air/air.h"
#include "sim/air/scene.h"
#include "tests/receiver/conditioning_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace zk {

// The tests' way into the combiner.
class RadioTestAccess {
 public:
  static double* corr(Combiner& c) { return c.corr_; }
  static double& energy(Combiner& c) { return c.energy_; }
  static int& lag(Combiner& c) { return c.lag_; }
  static bool& lag_measured(Combiner& c) { return c.lag_measured_; }
  static int32_t measurements(Combiner& c) { return c.measurements_; }
  static int64_t& wait(Combiner& c) { return c.wait_; }
  static void pick_lag(Combiner& c) { c.pick_lag(); }
  static void remember_lag(Combiner& c) { c.remember_lag(); }
  static std::pair<double, int> memory(Combiner& c, int i) {
    return {c.memory_[i].rate_hz, c.memory_[i].lag};
  }
  static void set_memory(Combiner& c, int i, double rate, int lag) { c.memory_[i] = {rate, lag}; }
  static std::complex<float> rotation(Combiner& c) { return c.rotation_; }
  static int preferred(Combiner& c) { return c.preferred_; }
  static WeakReading* weak(Combiner& c) { return c.weak_; }
  static float weight_a(Combiner& c) { return c.weight_a_; }
  static std::complex<float> weight_b(Combiner& c) { return c.weight_b_; }

  // Every aligned block pair the combiner processes, in order.
  struct Pairs {
    std::vector<std::complex<float>> a, b;
  };
  static void capture(Combiner& c, Pairs* into) {
    c.tap_context_ = into;
    c.tap_ = [](void* context, std::complex<float> const* a, std::complex<float> const* b,
                size_t n) {
      auto* p = static_cast<Pairs*>(context);
      p->a.insert(p->a.end(), a, a + n);
      p->b.insert(p->b.end(), b, b + n);
    };
  }
};

}  // namespace zk

namespace {

using zk::Combiner;
using zk::RadioTestAccess;
using zk::WeakReading;
using zk::test::cf;

constexpr double kPi = std::numbers::pi;

struct PickCase {
  char const* name;
  std::vector<std::pair<int, double>> sums;  // lag, correlation sum; the rest 0
  double energy;
  int lag_before;
  bool measured_before;
  int lag_after;
  bool measured_after;
};

TEST(CombinerLag, PickTable) {
  const PickCase cases[] = {
      {"clear peak", {{5, 100}, {4, 50}}, 1000, 0, false, 5, true},
      {"peak at -12", {{-12, 100}}, 1000, 0, false, 0, false},
      {"peak at +12", {{12, 100}}, 1000, 0, false, 0, false},
      {"peak under 4% of the energy", {{5, 39}}, 1000, 0, false, 0, false},
      {"rival 4 away above 0.8", {{5, 100}, {1, 81}}, 1000, 0, false, 0, false},
      {"rival 3 away does not count", {{5, 100}, {2, 99}}, 1000, 0, false, 5, true},
      {"neighbour under 1/0.95 keeps the lag", {{4, 100}, {3, 96}}, 1000, 3, true, 3, true},
      {"neighbour well above moves it", {{4, 100}, {3, 94}}, 1000, 3, true, 4, true},
      {"unmeasured lag gives way to a neighbour", {{4, 100}, {3, 96}}, 1000, 3, false, 4, true},
      {"first of equal peaks", {{-2, 100}, {-1, 100}}, 1000, 0, false, -2, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Combiner comb(40e6);
    double* corr = RadioTestAccess::corr(comb);
    for (auto [lag, sum] : c.sums) corr[lag + 12] = sum;
    RadioTestAccess::energy(comb) = c.energy;
    RadioTestAccess::lag(comb) = c.lag_before;
    RadioTestAccess::lag_measured(comb) = c.measured_before;
    RadioTestAccess::pick_lag(comb);
    EXPECT_EQ(comb.lag(), c.lag_after);
    EXPECT_EQ(comb.lag_measured(), c.measured_after);
  }
}

TEST(CombinerLag, OnlyBanksOf1048OrMoreAreMeasured) {
  for (size_t n : {0u, 1u, 1047u, 1048u, 8192u}) {
    SCOPED_TRACE(n);
    Combiner comb(40e6);
    std::vector<cf> a(n, cf(1, 2)), b(n, cf(3, 4));
    comb.process(a.data(), b.data(), n);
    EXPECT_EQ(RadioTestAccess::measurements(comb), n >= 1048 ? 1 : 0);
  }
}

TEST(CombinerLag, MemoryByRate) {
  Combiner comb(40e6);
  const double rates[] = {40e6, 20e6, 10e6, 5e6, 80e6};
  for (int i = 0; i < 5; ++i) {
    comb.reset(rates[i], false);
    EXPECT_FALSE(comb.lag_measured());
    RadioTestAccess::lag(comb) = i + 1;
    RadioTestAccess::remember_lag(comb);
  }
  // Four slots: the fifth rate took the first.
  EXPECT_EQ(RadioTestAccess::memory(comb, 0), std::make_pair(80e6, 5));
  EXPECT_EQ(RadioTestAccess::memory(comb, 3), std::make_pair(5e6, 4));

  // A rate within 1 Hz reuses its slot; the remembered lag applies at once.
  comb.reset(10e6 + 0.5, true);
  EXPECT_EQ(comb.lag(), 3);
  EXPECT_TRUE(comb.lag_measured());
  RadioTestAccess::lag(comb) = -7;
  RadioTestAccess::remember_lag(comb);
  EXPECT_EQ(RadioTestAccess::memory(comb, 2).second, -7);

  // Two slots matching: the last wins, for reading and writing.
  RadioTestAccess::set_memory(comb, 1, 10e6, 9);
  comb.reset(10e6, false);
  EXPECT_EQ(comb.lag(), -7);
  RadioTestAccess::lag(comb) = 2;
  RadioTestAccess::remember_lag(comb);
  EXPECT_EQ(RadioTestAccess::memory(comb, 1).second, 9);
  EXPECT_EQ(RadioTestAccess::memory(comb, 2).second, 2);

  // 40 MS/s was pushed out by 80 MS/s: nothing remembered.
  comb.reset(40e6, false);
  EXPECT_FALSE(comb.lag_measured());
  EXPECT_EQ(comb.lag(), 0);
}

// A stream of distinct samples for each path.
std::vector<cf> ramp(size_t n, float scale) {
  std::vector<cf> x(n);
  for (size_t k = 0; k < n; ++k) x[k] = cf(scale * float(k + 1), -scale * float(k % 97));
  return x;
}

RadioTestAccess::Pairs feed(int lag, std::vector<cf> const& a, std::vector<cf> const& b,
                            size_t bank) {
  Combiner comb(40e6);
  RadioTestAccess::lag(comb) = lag;
  RadioTestAccess::wait(comb) = int64_t{1} << 40;  // no measurement moves the lag
  RadioTestAccess::Pairs pairs;
  RadioTestAccess::capture(comb, &pairs);
  for (size_t at = 0; at < a.size(); at += bank) {
    const size_t n = std::min(bank, a.size() - at);
    // Exactly sized copies, so that a read or write past the bank shows under
    // the address sanitizer.
    std::vector<cf> pa(a.begin() + at, a.begin() + at + n);
    std::vector<cf> pb(b.begin() + at, b.begin() + at + n);
    comb.process(pa.data(), pb.data(), n);
  }
  return pairs;
}

TEST(CombinerAlignment, BanksOfAnySizeAlignAsOneStream) {
  const size_t total = 3 * 8192 + 77;
  const auto a = ramp(total, 1);
  const auto b = ramp(total, -0.5f);
  for (int lag = -12; lag <= 12; ++lag) {
    const auto whole = feed(lag, a, b, total);
    ASSERT_EQ(whole.a.size(), total);
    // The partner rule, with the history of a fresh combiner holding copies
    // of each path's first sample.
    const size_t shift = static_cast<size_t>(std::abs(lag));
    for (size_t k = 0; k < total; k += 997) {
      const cf want_a = lag < 0 ? (k >= shift ? a[k - shift] : a[0]) : a[k];
      const cf want_b = lag > 0 ? (k >= shift ? b[k - shift] : b[0]) : b[k];
      ASSERT_EQ(whole.a[k], want_a) << lag << " " << k;
      ASSERT_EQ(whole.b[k], want_b) << lag << " " << k;
    }
    for (size_t bank : {1u, 11u, 12u, 13u, 1023u, 1024u, 1025u, 8192u}) {
      if (bank == 1 && std::abs(lag) % 4 != 0) continue;  // a few lags suffice for the slowest
      SCOPED_TRACE(testing::Message() << "lag " << lag << " bank " << bank);
      const auto banked = feed(lag, a, b, bank);
      ASSERT_EQ(banked.a, whole.a);
      ASSERT_EQ(banked.b, whole.b);
    }
  }
}

TEST(CombinerAlignment, CutRefillsTheHistory) {
  for (int lag : {-5, 4}) {
    SCOPED_TRACE(lag);
    Combiner comb(40e6);
    RadioTestAccess::lag(comb) = lag;
    RadioTestAccess::wait(comb) = int64_t{1} << 40;
    RadioTestAccess::Pairs pairs;
    RadioTestAccess::capture(comb, &pairs);
    auto a = ramp(100, 1), b = ramp(100, 2);
    comb.process(a.data(), b.data(), 100);  // statistics have started now
    comb.cut();
    a = ramp(100, 3);
    b = ramp(100, 4);
    comb.process(a.data(), b.data(), 100);
    const size_t shift = static_cast<size_t>(std::abs(lag));
    for (size_t k = 0; k < shift; ++k) {
      // The delayed path sees zeros, not the bank before the gap.
      const cf delayed = lag < 0 ? pairs.a[100 + k] : pairs.b[100 + k];
      EXPECT_EQ(delayed, cf(0, 0));
    }
    const cf first_delayed = lag < 0 ? pairs.a[100 + shift] : pairs.b[100 + shift];
    EXPECT_EQ(first_delayed, lag < 0 ? ramp(100, 3)[0] : ramp(100, 4)[0]);
  }
}

TEST(CombinerAlignment, UnequalOrEmptyBanksStayInside) {
  Combiner comb(40e6);
  for (int lag : {-12, -1, 0, 1, 12}) {
    RadioTestAccess::lag(comb) = lag;
    for (size_t n : {0u, 1u, 5u, 12u, 1048u, 2049u}) {
      std::vector<cf> a(n, cf(7, 7)), b(n, cf(-3, 1));
      comb.process(a.data(), b.data(), n);
      for (auto v : a) ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
    }
  }
}

// A two-path scene of the synthetic air: one FM video carrier, B leading A
// by `lead` samples and turned by `phase_deg`, independent noise per path.
nlohmann::json two_path_scene(int lead, double phase_deg, double noise_db, uint64_t seed) {
  return {
      {"seed", seed},
      {"noise_db", noise_db},
      {"paths", {{"b_lead", lead}, {"b_phase_deg", phase_deg}}},
      {"emitters",
       {{{"type", "fm_video"},
         {"mhz", 5802},
         {"standard", "PAL"},
         {"content", "bars75"},
         {"level_db", -20}}}},
  };
}

void render(sim::Air& air, std::vector<cf>& a, std::vector<cf>& b) {
  static thread_local std::vector<int16_t> ai(2 * sim::kBankSamples), bi(2 * sim::kBankSamples);
  air.render_counts(ai.data(), bi.data());
  a.resize(sim::kBankSamples);
  b.resize(sim::kBankSamples);
  for (int k = 0; k < sim::kBankSamples; ++k) {
    a[k] = cf(ai[2 * k], ai[2 * k + 1]);
    b[k] = cf(bi[2 * k], bi[2 * k + 1]);
  }
}

TEST(CombinerLag, MeasuresTheLeadOfBOnTheAir) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> phase(0, 360);
  for (int lead : {-11, -3, 0, 3, 11}) {
    SCOPED_TRACE(lead);
    sim::Air air(sim::Scene::parse(two_path_scene(lead, phase(gen), -45, 100 + lead)));
    air.begin_run(5800e6, 1);
    Combiner comb(40e6);
    std::vector<cf> a, b;
    for (int bank = 0; bank < 64; ++bank) {
      render(air, a, b);
      comb.process(a.data(), b.data(), a.size());
    }
    EXPECT_EQ(comb.lag(), lead);
    EXPECT_TRUE(comb.lag_measured());
  }
}

// Constant-envelope carrier with independent noise on each path; B leads A
// by `lead` samples and is turned by `turn`.
class TwoPaths {
 public:
  TwoPaths(double radius, double noise_a, double noise_b, int lead, double turn_deg, cf dc_a = {},
           cf dc_b = {})
      : fm_(40e6, 3e6, radius),
        noise_a_(21, noise_a),
        noise_b_(22, noise_b),
        lead_(lead),
        turn_(std::polar(1.0, turn_deg * kPi / 180)),
        dc_a_(dc_a),
        dc_b_(dc_b) {
    for (int i = 0; i < 32; ++i) line_.push_back(fm_.next());
  }

  std::vector<cf> carrier;

  void set_noise(double a, double b) {
    noise_a_ = zk::test::Noise(static_cast<uint32_t>(a * 7 + 1), a);
    noise_b_ = zk::test::Noise(static_cast<uint32_t>(b * 7 + 2), b);
  }

  // carrier: A's carrier without noise or DC.
  void bank(std::vector<cf>& a, std::vector<cf>& b, size_t n) {
    carrier.resize(n);
    a.resize(n);
    b.resize(n);
    for (size_t k = 0; k < n; ++k) {
      // line_[16] is "now" for A; B hears the air lead samples later in it.
      line_.erase(line_.begin());
      line_.push_back(fm_.next());
      carrier[k] = cf(line_[16]);
      a[k] = cf(line_[16] + noise_a_.next()) + dc_a_;
      b[k] = cf(turn_ * line_[16 + lead_] + noise_b_.next()) + dc_b_;
    }
  }

 private:
  zk::test::FmSource fm_;
  zk::test::Noise noise_a_, noise_b_;
  int lead_;
  std::complex<double> turn_;
  cf dc_a_, dc_b_;
  std::vector<std::complex<double>> line_;
};

TEST(CombinerSelect, NoSwitchBeforeTheDcIsKnown) {
  Combiner comb(40e6);
  comb.reset(40e6, true);
  TwoPaths paths(500, 400, 20, 0, 30);
  std::vector<cf> a, b;
  for (int block = 1; block <= 64; ++block) {
    paths.bank(a, b, 1024);
    comb.process(a.data(), b.data(), 1024);
    const auto st = comb.take_stats();
    if (block < 64) {
      ASSERT_EQ(st.switches, 0) << block;
    } else {
      EXPECT_EQ(st.switches, 1);
      EXPECT_EQ(st.active, 1);
    }
  }
}

TEST(CombinerSelect, SwitchNeedsMoreThan1Point41TimesTheSnrCappedAt30) {
  struct Case {
    char const* name;
    double noise_a, noise_b;  // rms; the carrier's radius is 500
    bool switches;
  };
  // SNR = 500^2 / noise^2: 91 vs 364; 10 vs 11.5; 10 vs 18; 1.6 vs 100.
  const Case cases[] = {
      {"both above 30", 52.4, 26.2, false},
      {"1.15 times", 158, 147.4, false},
      {"1.8 times", 158, 117.9, true},
      {"weak against capped", 400, 50, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Combiner comb(40e6);
    comb.reset(40e6, true);
    TwoPaths paths(500, c.noise_a, c.noise_b, 0, 0);
    std::vector<cf> a, b;
    int switches = 0;
    for (int i = 0; i < 40; ++i) {
      paths.bank(a, b, 8192);
      comb.process(a.data(), b.data(), 8192);
      switches += comb.take_stats().switches;
    }
    EXPECT_EQ(switches > 0, c.switches);
  }
}

TEST(CombinerSelect, SwitchesKeepThePhaseAndTakeOutTheDc) {
  Combiner comb(40e6);
  comb.reset(40e6, true);
  TwoPaths paths(500, 30, 300, 0, 130, cf(200, -150), cf(-120, 60));
  std::vector<cf> a, b;
  int switches = 0;
  double worst_turn = 0;
  cf mean;
  double count = 0;
  int blocks = 0;
  auto run = [&](int banks) {
    for (int i = 0; i < banks; ++i) {
      paths.bank(a, b, 8192);
      comb.process(a.data(), b.data(), 8192);
      switches += comb.take_stats().switches;
      // The output follows A's carrier in phase, block by block, whichever
      // path is active: B is 130 degrees off, so a jump would show.
      for (size_t at = 0; at < 8192; at += 1024) {
        std::complex<double> dot;
        for (size_t k = at; k < at + 1024; ++k) {
          dot += std::complex<double>(a[k]) * std::conj(std::complex<double>(paths.carrier[k]));
        }
        if (++blocks <= 64) continue;  // until the DC is known
        worst_turn = std::max(worst_turn, std::abs(std::arg(dot)));
        for (size_t k = at; k < at + 1024; ++k) mean += a[k];
        count += 1024;
      }
    }
  };
  run(20);
  ASSERT_EQ(switches, 0);
  paths.set_noise(300, 30);
  run(20);
  ASSERT_EQ(switches, 1);
  const cf after_one = RadioTestAccess::rotation(comb);
  paths.set_noise(30, 300);
  run(20);
  ASSERT_EQ(switches, 2);
  const cf rot = RadioTestAccess::rotation(comb);
  EXPECT_NEAR(std::abs(after_one), 1, 1e-5);
  EXPECT_NEAR(std::abs(rot), 1, 1e-5);
  // Back on A, the rotation holds the product of the two phasors: the turn
  // to B and the turn back nearly cancel.
  EXPECT_NEAR(std::arg(rot), 0, 0.1);
  EXPECT_LT(worst_turn, 0.2);
  // Both paths came with a DC of 150 counts or more.
  EXPECT_LT(std::abs(mean / float(count)), 10);
}

TEST(CombinerCombine, EqualPathsGainOverAAlone) {
  Combiner comb(40e6);
  // Carrier-to-noise about 6 dB on each path.
  TwoPaths paths(500, 250, 250, 3, 120, cf(200, -150), cf(-120, 60));
  std::vector<cf> a, b;
  for (int i = 0; i < 64; ++i) {
    paths.bank(a, b, 8192);
    comb.process(a.data(), b.data(), 8192);
  }
  ASSERT_EQ(comb.lag(), 3);
  double gain_db = 0;
  cf mean;
  for (int i = 0; i < 8; ++i) {
    paths.bank(a, b, 8192);
    const double alone = zk::test::carrier_to_noise_db(a);
    comb.process(a.data(), b.data(), 8192);
    gain_db += (zk::test::carrier_to_noise_db(a) - alone) / 8;
    for (auto v : a) mean += v;
  }
  EXPECT_GE(gain_db, 2.0);
  EXPECT_LT(std::abs(mean / (8 * 8192.0f)), 5);  // the paths' DC is 150 counts or more
}

TEST(CombinerCombine, WithoutACarrierThePreferredPathPassesAlone) {
  Combiner comb(40e6);
  // Bursty noise: its power kurtosis is far above a carrier's, so neither
  // path shows a constant envelope.
  std::mt19937 gen(5);
  std::normal_distribution<float> g(0, 100);
  std::bernoulli_distribution loud(0.5);
  auto bursty = [&](std::vector<cf>& x) {
    x.resize(1024);
    for (auto& v : x) v = cf(g(gen), g(gen)) * (loud(gen) ? 1.7f : 0.3f);
  };
  std::vector<cf> a, b;
  for (int i = 0; i < 3; ++i) {
    bursty(a);
    bursty(b);
    comb.process(a.data(), b.data(), 1024);
  }
  EXPECT_EQ(RadioTestAccess::preferred(comb), 0);
  comb.take_stats();
  // The weak readings come to favour B.
  RadioTestAccess::weak(comb)[0].snr = 0.5;
  RadioTestAccess::weak(comb)[1].snr = 1.0;
  for (int i = 0; i < 3; ++i) {
    bursty(a);
    bursty(b);
    comb.process(a.data(), b.data(), 1024);
    // B alone, turned into phase with A.
    EXPECT_EQ(RadioTestAccess::weight_a(comb), 0);
    EXPECT_NEAR(std::abs(RadioTestAccess::weight_b(comb)), 1, 1e-6);
  }
  EXPECT_EQ(RadioTestAccess::preferred(comb), 1);
  EXPECT_EQ(comb.take_stats().b_share, 1.0f);
}

TEST(CombinerStats, NothingSeenGivesTheDefaults) {
  Combiner comb(40e6);
  RadioTestAccess::lag(comb) = 4;
  RadioTestAccess::lag_measured(comb) = true;
  const auto st = comb.take_stats();
  EXPECT_EQ(st.snr_a, -99);
  EXPECT_EQ(st.snr_b, -99);
  EXPECT_EQ(st.snr_c, -99);
  EXPECT_EQ(st.b_share, 0);
  EXPECT_EQ(st.a_fade, 0);
  EXPECT_EQ(st.rescued, 0);
  EXPECT_EQ(st.coherence, 0);
  EXPECT_EQ(st.lag, 4);
  EXPECT_TRUE(st.lag_measured);
  EXPECT_EQ(st.active, 0);
}

TEST(CombinerStats, SilenceAndRailsStayFinite) {
  for (bool select : {false, true}) {
    for (cf value : {cf(0, 0), cf(300, 300), cf(2047, -2048)}) {
      Combiner comb(40e6);
      comb.reset(40e6, select);
      for (int i = 0; i < 80; ++i) {
        std::vector<cf> a(1500, value), b(1500, value);
        if (i % 2) b.assign(1500, -value);
        comb.process(a.data(), b.data(), 1500);
        for (auto v : a) ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
      }
      const auto st = comb.take_stats();
      for (float v : {st.snr_a, st.snr_b, st.snr_c, st.b_share, st.coherence}) {
        EXPECT_TRUE(std::isfinite(v));
      }
    }
  }
}

TEST(WeakReadingTable, CountsOnlyKurtosisUnder3AndRelaxesSlowly) {
  struct Case {
    double m1, m2;
    uint64_t count;
  };
  const Case cases[] = {{1, 3, 0}, {1, 2.99, 1}, {0, 0, 0}, {2, 12, 0}, {2, 11.9, 1}};
  for (auto const& c : cases) {
    WeakReading w;
    w.block(c.m1, c.m2, 1, 1, 1024, 40e6);
    EXPECT_EQ(w.count, c.count) << c.m1 << " " << c.m2;
  }

  WeakReading w;
  const double n = 4e6, rate = 40e6;  // a tenth of a second per block
  for (int i = 0; i < 99; ++i) w.block(1, 2.3, 1, 1, size_t(n), rate);
  EXPECT_EQ(w.reference, 2);  // holds while fewer than 100 are counted
  w.block(1, 2.3, 1, 1, size_t(n), rate);
  EXPECT_NEAR(w.reference, 2.3, 1e-9);
  for (int i = 0; i < 5; ++i) w.block(1, 2.0, 1, 1, size_t(n), rate);
  EXPECT_NEAR(w.reference, 2.3 - 5 * 0.0005, 1e-9);
  for (int i = 0; i < 3000; ++i) w.block(1, 1.2, 1, 1, size_t(n), rate);
  EXPECT_EQ(w.reference, 2);
  for (int i = 0; i < 3000; ++i) w.block(1, 2.95, 1, 1, size_t(n), rate);
  EXPECT_EQ(w.reference, WeakReading::kKurtMax);
}

TEST(WeakReadingTable, ReadsACarrierInNoise) {
  // Constant envelope S = 1 in noise N = 1: P = 2, M = S^2 + 4SN + 2N^2 = 7,
  // with the reference at 2 the reading tends to S / N = 1.
  WeakReading w;
  for (int i = 0; i < 5000; ++i) w.block(2, 7, 2, 7, 1024, 40e6);
  EXPECT_NEAR(w.snr, 1.0, 0.01);
}

}  // namespace
