// The controller's conditioning operations: the antenna mode, combining with
// its statistics and lag line, the watch SNR measurement and the recorder's
// bank hand-over, on a controller that is never opened (the dsp thread's
// part is called directly, with the clock passed in).

#include "receiver/radio.h"

#include "sim/air/air.h"
#include "sim/air/cs16.h"
#include "sim/air/pack.h"
#include "sim/air/scene.h"
#include "tests/receiver/conditioning_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zk {

// The one class that reaches the controller's and the combiner's insides.
class RadioTestAccess {
 public:
  static void take_diversity(Radio& r, double rate) { r.take_diversity(rate); }
  static void combine(Radio& r, Radio::Bank const& bank, bool gap, int64_t now) {
    r.combine_antennas(bank, gap, now);
  }
  static void measure_snr(Radio& r, std::span<std::complex<float> const> x, double rate, double shift,
                          int64_t now) {
    r.measure_snr(x, rate, shift, now);
  }
  static void record(Radio& r, Radio::Bank const& bank) { r.record_bank(bank); }
  static void unpack_a(Radio& r, Radio::Bank const& bank) { r.unpack(bank, Radio::Path::A, r.iq_a); }
  static std::vector<std::complex<float>>& iq_a(Radio& r) { return r.iq_a; }
  static std::vector<std::complex<float>>& iq_b(Radio& r) { return r.iq_b; }
  static bool iq_b_ready(Radio& r) { return r.iq_b_ready; }
  static int antennas_applied(Radio& r) { return r.antennas_applied; }
  static void begin_watch(Radio& r) { r.begin_watch(); }
  static Recording& recording(Radio& r) { return *r.recording; }
  static Combiner& combiner(Radio& r) { return r.combiner; }
  // Read under the state mutex, like the other published values below, since the controller guards
  // them with it.
  static float snr_db(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    return r.snr_db;
  }
  static int status_mode(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    return r.antenna_status.mode;
  }
  static Combiner::Stats status_stats(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    return r.antenna_status.stats;
  }
  // Changes the mode alone. Unlike begin_watch it leaves the SNR measurement as it stands.
  static void set_watching(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    r.mode = Radio::kWatch;
  }

  static double rate(Combiner const& c) { return c.rate_hz_; }
  static void set_lag(Combiner& c, int lag, bool measured) {
    c.lag_ = lag;
    c.lag_measured_ = measured;
  }
  // Fills one slot of the remembered lags. A later reset for the same rate takes the lag from
  // there and counts it as measured, so the slot must be filled before the mode change that causes
  // the reset.
  static void set_memory(Combiner& c, int i, double rate, int lag) { c.memory_[i] = {rate, lag}; }
  // Every aligned path-B block the combiner processes, in order.
  static void capture_b(Combiner& c, std::vector<std::complex<float>>* into) {
    c.tap_context_ = into;
    // The lambda captures nothing and gets the vector back through the context pointer, so the
    // vector must outlive the combining that is captured.
    c.tap_ = [](void* context, std::complex<float> const*, std::complex<float> const* b, size_t n) {
      auto* v = static_cast<std::vector<std::complex<float>>*>(context);
      v->insert(v->end(), b, b + n);
    };
  }
};

}  // namespace zk

namespace {

namespace fs = std::filesystem;
using zk::Radio;
using zk::RadioTestAccess;
using Access = zk::RadioTestAccess;
using zk::test::cf;
using zk::test::LogLines;
using zk::test::ScratchFolderTest;
using Lines = std::vector<std::string>;

constexpr int64_t kT0 = 1'000'000;  // a clock reading well past the first rest

// A bank of bank words from both paths' counts (I then Q per sample).
Radio::Bank bank_of(std::vector<cf> const& a, std::vector<cf> const& b, double rate, double centre = 5800e6,
                    double shift = 0) {
  Radio::Bank bank;
  bank.bytes.resize(a.size() * 8);
  for (size_t k = 0; k < a.size(); ++k) {
    // The count goes through a signed integer first, because converting a negative float straight
    // to an unsigned type is undefined. The mask then keeps the low 12 bits of the two's
    // complement, so -5 becomes 0xFFB.
    auto bits = [](float v) { return uint64_t(int64_t(v)) & 0xFFF; };
    const uint64_t word = bits(a[k].real()) | bits(a[k].imag()) << 12 | bits(b[k].real()) << 24 |
                          bits(b[k].imag()) << 36;
    std::memcpy(bank.bytes.data() + 8 * k, &word, 8);
  }
  bank.meta.fs = rate;
  bank.meta.centre_hz = centre;
  bank.meta.shift_hz = shift;
  return bank;
}

// The next bank of the air as the sampler would hand it over.
Radio::Bank air_bank(sim::Air& air, double centre = 5800e6, double shift = 0) {
  Radio::Bank bank;
  bank.bytes.resize(sim::kBankBytes);
  // Rendering moves the air on, so successive calls give successive banks of one continuous
  // signal.
  air.render_bank(bank.bytes.data());
  bank.meta.fs = air.fs();
  bank.meta.centre_hz = centre;
  bank.meta.shift_hz = shift;
  return bank;
}

// n samples of path A from the air, across banks.
std::vector<cf> air_samples(sim::Air& air, size_t n) {
  std::vector<cf> out;
  std::vector<int16_t> iq(2 * sim::kBankSamples);
  while (out.size() < n) {
    // Path B is not asked for. Whole banks are rendered and the surplus of the last one is
    // dropped: 240,000 samples take 30 banks of 8,192, and the last 5,760 samples are lost to a
    // later call.
    air.render_counts(iq.data(), nullptr);
    for (int k = 0; k < sim::kBankSamples && out.size() < n; ++k) out.emplace_back(iq[2 * k], iq[2 * k + 1]);
  }
  return out;
}

nlohmann::json fm_scene(double level_db, double noise_db, int b_lead = 0, double b_phase_deg = 0,
                        double mhz = 5802) {
  nlohmann::json scene = {{"seed", 5},
                          {"noise_db", noise_db},
                          {"paths", {{"b_lead", b_lead}, {"b_phase_deg", b_phase_deg}}},
                          {"emitters", nlohmann::json::array()}};
  // A level of -1000 or less leaves the list of emitters empty, which is how the tests ask for
  // noise alone.
  if (level_db > -1000) {
    scene["emitters"].push_back(
        {{"type", "fm_video"}, {"mhz", mhz}, {"standard", "PAL"}, {"content", "bars75"}, {"level_db", level_db}});
  }
  return scene;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails rather than throws.
std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json antennas_json(Radio& radio) { return nlohmann::json::parse(radio.status_json())["antennas"]; }

// ---- defaults ----

TEST(RadioConditioning, ConstructorDefaults) {
  Radio radio;
  for (zk::DcRestore* r : {&radio.repair.restorer_a, &radio.repair.restorer_b}) {
    EXPECT_EQ(r->rate_hz, 20e6);
    EXPECT_EQ(r->sub_block, 32);
    EXPECT_DOUBLE_EQ(r->tau, 5.6e-6);
    EXPECT_EQ(r->ease_s, 0.5);
    EXPECT_EQ(r->mix, 0.0f);
  }
  EXPECT_TRUE(radio.repair.enabled.load());
  EXPECT_FALSE(radio.repair.active);
  EXPECT_EQ(Access::rate(Access::combiner(radio)), 40e6);
  EXPECT_FALSE(Access::combiner(radio).select_mode());
  // -1 means that nothing has been measured yet. A finished measurement gives 0 or more.
  EXPECT_EQ(Access::snr_db(radio), -1.0f);
  EXPECT_FALSE(Access::recording(radio).wanted());
  const auto antennas = antennas_json(radio);
  EXPECT_EQ(antennas["diversity"], "off");
  // -99 is the matching mark for antenna statistics that have not been taken.
  EXPECT_EQ(antennas["snr_a"], -99);
  EXPECT_EQ(antennas["snr_c"], -99);
}

// ---- antenna mode ----

TEST(RadioConditioning, AntennaModeChangesResetTheCombinerOnce) {
  struct Step {
    int antennas;
    char const* line;  // nullptr: nothing logged, nothing reset
    int applied;
    bool select;
  };
  // The order of the rows matters, since each is judged against the mode the row before it left. 7
  // and -1 follow a row that applied 0, so they count as no change and log nothing.
  const Step steps[] = {
      {1, "radio: video antennas A + B combined", 1, false},
      {1, nullptr, 1, false},
      {2, "radio: video antennas the cleaner of A and B", 2, true},
      {0, "radio: video antennas A only", 0, false},
      {7, nullptr, 0, false},  // any other value is A alone
      {-1, nullptr, 0, false},
      {1, "radio: video antennas A + B combined", 1, false},
  };
  LogLines log;
  Radio radio;
  zk::Combiner& comb = Access::combiner(radio);
  for (auto const& s : steps) {
    SCOPED_TRACE(s.antennas);
    log.clear();
    // A lag that only a reset for 20 MS/s brings back shows whether the
    // combiner was reset, and for which rate.
    Access::set_memory(comb, 0, 20e6, 4);
    // After a reset the lag reads 4 and measured, and without one it stays at -2, so the two
    // outcomes cannot be confused.
    Access::set_lag(comb, -2, false);
    // Storing the mode is just the request. It takes effect when take_diversity runs, which also
    // logs the change and resets the combiner for the rate passed in.
    radio.antennas.store(s.antennas);
    Access::take_diversity(radio, 20e6);
    EXPECT_EQ(Access::antennas_applied(radio), s.applied);
    if (s.line) {
      EXPECT_EQ(log.texts(), Lines{s.line});
      EXPECT_EQ(comb.select_mode(), s.select);
      EXPECT_EQ(comb.lag(), 4);
      EXPECT_TRUE(comb.lag_measured());
    } else {
      EXPECT_TRUE(log.texts().empty());
      EXPECT_EQ(comb.lag(), -2);
    }
  }
}

// ---- combining and its statistics ----

// Two paths of a constant-envelope carrier with independent noise.
struct TwoPathBank {
  std::vector<cf> a, b;
  TwoPathBank(size_t n, uint32_t seed) : a(n), b(n) {
    zk::test::FmSource fm(40e6, 2e6, 600);
    // Different seeds keep the noise of the two paths independent, while both share the same
    // carrier sample. That is what gives combining something to gain.
    zk::test::Noise na(seed, 30), nb(seed + 1, 30);
    for (size_t k = 0; k < n; ++k) {
      const auto s = fm.next();
      a[k] = zk::test::to_counts(s + na.next());
      // B is the same carrier turned by one radian, so the paths cannot simply be added without
      // first correcting the phase.
      b[k] = zk::test::to_counts(s * std::polar(1.0, 1.0) + nb.next());
    }
  }
};

TEST(RadioConditioning, AOnlyPassesPathAAndReportsNothing) {
  LogLines log;
  Radio radio;
  const TwoPathBank paths(4096, 1);
  const auto bank = bank_of(paths.a, paths.b, 40e6);
  for (int k = 0; k < 3; ++k) {
    Access::unpack_a(radio, bank);
    // The middle bank is flagged as following a gap, which must make no difference while A is used
    // alone.
    Access::combine(radio, bank, k == 1, kT0 + 1000 * k);
    // Exact equality is possible because the samples are whole 12-bit counts, which packing and
    // unpacking return unchanged.
    EXPECT_EQ(Access::iq_a(radio), paths.a);
    EXPECT_FALSE(Access::iq_b_ready(radio));  // path B never unpacked
  }
  EXPECT_EQ(Access::status_mode(radio), 0);
  const auto stats = Access::status_stats(radio);
  EXPECT_EQ(stats.snr_a, -99);
  EXPECT_EQ(stats.snr_b, -99);
  EXPECT_EQ(stats.snr_c, -99);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(antennas_json(radio)["diversity"], "off");
}

TEST(RadioConditioning, StatisticsAtMostOnceASecondAndTheLagLine) {
  LogLines log;
  Radio radio;
  radio.antennas.store(1);
  Access::take_diversity(radio, 40e6);
  // Drops the line about the antenna mode, so that the lines counted below are about the lag
  // alone.
  log.clear();
  const TwoPathBank paths(8192, 2);
  const auto bank = bank_of(paths.a, paths.b, 40e6);
  auto feed = [&](int64_t now) {
    // Path A is unpacked anew for every bank because combining leaves its result in the same
    // buffer. Without this the next call would work on samples already combined.
    Access::unpack_a(radio, bank);
    Access::combine(radio, bank, false, now);
  };

  feed(kT0);
  EXPECT_EQ(log.texts(), Lines{"radio: antenna B taken as 0 samples (0 ns) ahead of A, none until measured"});
  EXPECT_EQ(Access::status_mode(radio), 1);
  EXPECT_GT(Access::status_stats(radio).snr_a, 10);  // the first bank's eight blocks

  // Within the second the blocks only add up.
  for (int64_t t : {kT0 + 1, kT0 + 500, kT0 + 999}) {
    // The changed lag must stay out of the status until the next statistics are due. At 999 ms
    // after the first bank the status still tells 0, and at 1,000 ms it tells 3.
    Access::set_lag(Access::combiner(radio), 3, true);
    feed(t);
    EXPECT_EQ(Access::status_stats(radio).lag, 0) << t;
  }
  feed(kT0 + 1000);
  // Three samples at 40 MS/s last 3 / 40e6 s, which is 75 ns.
  EXPECT_EQ(log.texts().back(), "radio: antenna B taken as 3 samples (75 ns) ahead of A, measured");
  const auto antennas = antennas_json(radio);
  EXPECT_EQ(antennas["diversity"], "combine");
  EXPECT_EQ(antennas["lag"], 3);
  EXPECT_EQ(antennas["lag_measured"], true);
  // With equal noise on both antennas the combined signal has to beat antenna A by itself.
  EXPECT_GT(antennas["snr_c"].get<double>(), antennas["snr_a"].get<double>());

  // The same lag again says nothing; losing the measured flag does.
  feed(kT0 + 2000);
  // Two lines since the log was cleared: the first lag and the change to 3.
  EXPECT_EQ(log.texts().size(), 2u);
  Access::set_lag(Access::combiner(radio), 3, false);
  feed(kT0 + 3000);
  EXPECT_EQ(log.texts().back(), "radio: antenna B taken as 3 samples (75 ns) ahead of A, none until measured");

  // Back from "A only" the line comes again.
  radio.antennas.store(0);
  Access::take_diversity(radio, 40e6);
  // A bank handed over while A is used alone, at a time when statistics would be due, so the
  // combiner stands idle for a while before it is switched on again.
  feed(kT0 + 4000);
  radio.antennas.store(2);
  Access::take_diversity(radio, 40e6);
  log.clear();
  feed(kT0 + 5000);
  // The lag of 3 set by hand is gone: the mode change reset the combiner, and nothing was
  // remembered for 40 MS/s.
  EXPECT_EQ(log.texts(), Lines{"radio: antenna B taken as 0 samples (0 ns) ahead of A, none until measured"});
  EXPECT_EQ(antennas_json(radio)["diversity"], "best");
}

TEST(RadioConditioning, AGapCutsTheCombinersHistory) {
  // With B taken as 3 samples ahead, the first 3 partners of a bank are the
  // previous bank's last B samples, or zeros after a gap.
  for (bool gap : {false, true}) {
    SCOPED_TRACE(gap);
    Radio radio;
    zk::Combiner& comb = Access::combiner(radio);
    // The lag has to come from the memory, because the mode change below resets the combiner and
    // would discard one set directly.
    Access::set_memory(comb, 0, 40e6, 3);
    radio.antennas.store(1);
    Access::take_diversity(radio, 40e6);
    std::vector<cf> b_blocks;
    Access::capture_b(comb, &b_blocks);
    std::vector<cf> a(2048, cf(100, 0)), b(2048);
    // Q is 7 throughout, so no sample of B is zero and the zeros after a gap can be told from real
    // samples.
    for (size_t k = 0; k < b.size(); ++k) b[k] = cf(float(k % 1000), 7);
    const auto bank = bank_of(a, b, 40e6);
    for (int n = 0; n < 2; ++n) {
      Access::unpack_a(radio, bank);
      // The gap is reported with the second bank, since it is that bank's link to the first that
      // must be broken.
      Access::combine(radio, bank, n == 1 && gap, kT0 + n);
    }
    ASSERT_EQ(b_blocks.size(), 4096u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(b_blocks[2048 + k], gap ? cf(0, 0) : b[2045 + k]) << k;
    }
    // From the fourth partner on, the bank's own samples are used whether or not there was a gap.
    EXPECT_EQ(b_blocks[2051], b[0]);
  }
}

TEST(RadioConditioning, LagMeasuredOnTheAirIsLoggedInNanoseconds) {
  struct Case {
    int shift;
    char const* line;
  };
  // Rate shift 1 gives 40 MS/s and 2 gives 20 MS/s, so the same three samples last 75 ns in one
  // case and 150 ns in the other.
  const Case cases[] = {
      {1, "radio: antenna B taken as 3 samples (75 ns) ahead of A, measured"},
      {2, "radio: antenna B taken as 3 samples (150 ns) ahead of A, measured"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.shift);
    LogLines log;
    Radio radio;
    // The scene makes B lead by 3 samples and turns it by 130 degrees. The lag must be found in
    // spite of the phase.
    sim::Air air(sim::Scene::parse(fm_scene(-20, -45, 3, 130)));
    air.begin_run(5800e6, c.shift);
    radio.antennas.store(1);
    Access::take_diversity(radio, air.fs());
    // 64 measured banks, statistics every tenth bank.
    for (int n = 0; n < 71; ++n) {
      const auto bank = air_bank(air);
      Access::unpack_a(radio, bank);
      Access::combine(radio, bank, n == 0, kT0 + 100 * n);
    }
    const Lines lines = log.texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(antennas_json(radio)["lag"], 3);
  }
}

TEST(RadioConditioning, BanksOfAnySizeOrContentStayFinite) {
  struct Case {
    char const* name;
    size_t samples;
    cf a, b;
  };
  // The empty bank and the single sample test the lengths, silence gives the ratios no power to
  // divide by, and the rails are the largest counts a bank word can carry.
  const Case cases[] = {
      {"empty", 0, {}, {}},          {"one sample", 1, {5, -5}, {3, 3}},
      {"silence", 3000, {}, {}},     {"pure DC", 3000, {300, -200}, {-7, 40}},
      {"at the rails", 3000, {2047, -2048}, {-2048, 2047}},
  };
  for (int mode : {1, 2}) {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(mode));
      Radio radio;
      Access::set_watching(radio);
      radio.antennas.store(mode);
      Access::take_diversity(radio, 40e6);
      const auto bank = bank_of(std::vector<cf>(c.samples, c.a), std::vector<cf>(c.samples, c.b), 40e6);
      for (int n = 0; n < 80; ++n) {
        Access::unpack_a(radio, bank);
        // Measured before combining, so the watch SNR is taken from antenna A as received and not
        // from the combined signal.
        Access::measure_snr(radio, Access::iq_a(radio), 40e6, 0, kT0 + n);
        // The clock moves on a second per bank, so statistics are due at each bank and a value
        // that is not finite would reach the status.
        Access::combine(radio, bank, n % 7 == 0, kT0 + 1000 * n);
        for (cf v : Access::iq_a(radio)) ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
      }
      const auto st = Access::status_stats(radio);
      for (float v : {st.snr_a, st.snr_b, st.snr_c, st.b_share, st.a_fade, st.rescued, st.coherence}) {
        EXPECT_TRUE(std::isfinite(v));
      }
      EXPECT_TRUE(std::isfinite(Access::snr_db(radio)));
      // JSON has no way to write NaN or infinity, so one written as a bare word would make the
      // parser throw.
      EXPECT_NO_THROW(nlohmann::json::parse(radio.status_json()));
    }
  }
}

// ---- watch SNR ----

TEST(RadioConditioning, SnrCovers12MillisecondsThenRestsHalfASecond) {
  Radio radio;
  Access::set_watching(radio);
  sim::Air air(sim::Scene::parse(fm_scene(-20, -50)));
  air.begin_run(5800e6, 2);  // 20 MS/s: 240,000 samples a measurement
  const auto x = air_samples(air, 240'000);
  const std::span<cf const> all(x);

  // 12 ms at 20 MS/s are 240,000 samples. One sample short of that, no value may appear, and the
  // status leaves the key out instead of showing -1.
  Access::measure_snr(radio, all.first(239'999), 20e6, 2e6, kT0);
  EXPECT_EQ(Access::snr_db(radio), -1.0f);
  EXPECT_FALSE(nlohmann::json::parse(radio.status_json()).contains("snr_db"));
  // The last sample completes the measurement across two calls. The rest is counted from this
  // call's clock, kT0 + 5.
  Access::measure_snr(radio, all.last(1), 20e6, 2e6, kT0 + 5);
  const float first = Access::snr_db(radio);
  EXPECT_GT(first, 20);
  EXPECT_NEAR(nlohmann::json::parse(radio.status_json())["snr_db"].get<double>(), first, 1e-3);

  // Noise alone would read low: the rest ignores it, the next measurement
  // after the rest takes it.
  sim::Air quiet(sim::Scene::parse(fm_scene(-1000, -50)));
  quiet.begin_run(5800e6, 2);
  const auto noise = air_samples(quiet, 240'000);
  // At 499 ms the rest still holds and the samples are ignored. At 500 ms, in the call after, a
  // whole measurement fits into one call and replaces the value.
  Access::measure_snr(radio, noise, 20e6, 2e6, kT0 + 5 + 499);
  EXPECT_EQ(Access::snr_db(radio), first);
  Access::measure_snr(radio, noise, 20e6, 2e6, kT0 + 5 + 500);
  const float quiet_db = Access::snr_db(radio);
  EXPECT_GE(quiet_db, 0);
  EXPECT_LT(quiet_db, 3);  // the noise's peak over its 10th percentile
}

TEST(RadioConditioning, WatchStartDropsAMeasurementInProgress) {
  Radio radio;
  sim::Air loud(sim::Scene::parse(fm_scene(-20, -50)));
  loud.begin_run(5800e6, 2);
  sim::Air quiet(sim::Scene::parse(fm_scene(-1000, -50)));
  quiet.begin_run(5800e6, 2);
  Access::measure_snr(radio, air_samples(loud, 240'000), 20e6, 2e6, kT0);
  EXPECT_GT(Access::snr_db(radio), 20);
  // The rest is over at 500 ms, so a second measurement starts and is left 40,000 samples short of
  // its end.
  Access::measure_snr(radio, air_samples(loud, 200'000), 20e6, 2e6, kT0 + 500);
  Access::begin_watch(radio);
  EXPECT_EQ(Access::snr_db(radio), -1.0f);
  // The carrier's part is gone: only the noise is measured.
  Access::measure_snr(radio, air_samples(quiet, 240'000), 20e6, 2e6, kT0 + 501);
  // Had the 200,000 loud samples been kept, the first 40,000 of the noise would have completed the
  // measurement and the reading would be high.
  EXPECT_GE(Access::snr_db(radio), 0);
  EXPECT_LT(Access::snr_db(radio), 3);
  // A watch start does not wait for the rest after the last measurement.
  Access::begin_watch(radio);
  Access::measure_snr(radio, air_samples(quiet, 240'000), 20e6, 2e6, kT0 + 502);
  // begin_watch put the value back to -1, so 0 or more proves that a new measurement was finished
  // just 1 ms after the last one.
  EXPECT_GE(Access::snr_db(radio), 0);
}

TEST(RadioConditioning, SnrFollowsTheCarrierToNoise) {
  auto reading = [](double noise_db) {
    Radio radio;
    // Clear of the adapter's DC filter, which would bend the envelope, and
    // narrow enough to leave some floor inside the window.
    auto scene = fm_scene(-20, noise_db, 0, 0, 5806);
    scene["emitters"][0]["deviation_mhz"] = 3;
    sim::Air air(sim::Scene::parse(scene));
    air.begin_run(5800e6, 1);
    // 12 ms at 40 MS/s, exactly one measurement.
    const auto x = air_samples(air, 480'000);
    // The true ratio is worked out from the same samples, so a scene that came out wrong shows up
    // separately from a wrong reading.
    const auto cnr = zk::test::carrier_to_noise_db(x);
    Access::measure_snr(radio, x, 40e6, 6e6, kT0);
    return std::pair{Access::snr_db(radio), cnr};
  };
  const auto [at20, cnr20] = reading(-40);
  const auto [at30, cnr30] = reading(-50);
  EXPECT_NEAR(cnr20, 20, 1);  // the scenes are what they claim
  EXPECT_NEAR(cnr30, 30, 1);
  // The reading is compared by its slope alone: 10 dB less noise must raise it by about 10 dB,
  // whatever constant offset it has from the true ratio.
  EXPECT_NEAR(at30 - at20, 10, 1.5) << at20 << " " << at30;
}

TEST(RadioConditioning, SnrWindowAndLimitFollowTheRate) {
  struct Case {
    char const* name;
    int shift;        // rate shift
    double tune_mhz;  // carrier offset the watch reads
    double band_mhz;  // where the signal is, from the centre
    bool seen;
  };
  // Two limits are tested apart. The window reaches 8 MHz either side of the tuned offset, and
  // bins must also lie near the centre. With the tuning at 12 MHz, a signal at 18 is just 6 away
  // and inside the window, but beyond the 16.5 MHz limit, so it is not seen.
  const Case cases[] = {
      {"40: inside the 8 MHz window", 1, 0, 7, true},
      {"40: outside the window", 1, 0, 9.5, false},
      {"40: within 16.5 MHz of the centre", 1, 12, 15.5, true},
      {"40: beyond 16.5 MHz", 1, 12, 18, false},
      {"20: within 8 MHz of the centre", 2, 5, 7, true},
      {"20: beyond 8 MHz", 2, 5, 9.2, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Radio radio;
    sim::Air air(sim::Scene::parse({{"seed", 9},
                                    {"noise_db", -50},
                                    {"emitters",
                                     {{{"type", "noise_band"},
                                       {"mhz", 5800 + c.band_mhz},
                                       {"width_mhz", 1},
                                       {"level_db", -20}}}}}));
    air.begin_run(5800e6, c.shift);
    // 12 ms at either rate: 480,000 samples at 40 MS/s or 240,000 at 20 MS/s, one full
    // measurement.
    const auto x = air_samples(air, size_t(0.012 * air.fs()));
    Access::measure_snr(radio, x, air.fs(), c.tune_mhz * 1e6, kT0);
    if (c.seen) {
      EXPECT_GT(Access::snr_db(radio), 25);
    } else {
      // A signal outside must leave a low reading, not a missing one: the measurement still
      // finishes, on noise alone.
      EXPECT_GE(Access::snr_db(radio), 0);
      EXPECT_LT(Access::snr_db(radio), 3);
    }
  }
}

TEST(RadioConditioning, SnrWithNoBinInsideIsZero) {
  Radio radio;
  sim::Air air(sim::Scene::parse(fm_scene(-20, -50)));
  air.begin_run(5800e6, 1);
  // Tuned 30 MHz from the centre, the window starts at 22 MHz, past the 16.5 MHz limit, so no bin
  // is left. The result is a reading of 0, which differs from the -1 of no measurement.
  Access::measure_snr(radio, air_samples(air, 480'000), 40e6, 30e6, kT0);
  EXPECT_EQ(Access::snr_db(radio), 0.0f);
}

// ---- recorder ----

class RadioRecordingTest : public ScratchFolderTest {};

TEST_F(RadioRecordingTest, RecordsBothPathsOfTheBanksWithTheirStream) {
  LogLines log;
  Radio radio;
  sim::Air air(sim::Scene::parse(fm_scene(-8, -30, 2, 40)));
  air.begin_run(5795e6, 1);
  Access::recording(radio).request(0.001, "rec/one");  // 40,000 samples
  std::vector<uint8_t> words;
  int banks = 0;
  // The bound of ten banks ends the loop if the recorder never reaches its length.
  while (Access::recording(radio).wanted() && banks < 10) {
    // Offset-tuned 5,800 MHz: the centre 5 MHz below.
    const auto bank = air_bank(air, 5795e6, 5e6);
    words.insert(words.end(), bank.bytes.begin(), bank.bytes.end());
    Access::unpack_a(radio, bank);
    Access::record(radio, bank);
    ++banks;
  }
  // Four banks hold 32,768 samples, so 40,000 are reached within the fifth and the rest of it is
  // not written.
  EXPECT_EQ(banks, 5);
  EXPECT_EQ(log.at(zk::kInfo), (Lines{"record: 0.0 s at 40 MS/s -> rec/one.cs16",
                                      "record: done, 40000 samples -> rec/one.cs16"}));
  // The text is compared as a whole, so the order of the keys and the closing newline count too.
  // path_b carries the bare file name, without the folder.
  EXPECT_EQ(slurp("rec/one.json"),
            "{\"format\":\"cs16\",\"sample_rate\":40000000,\"centre_hz\":5795000000,"
            "\"shift_hz\":5000000,\"samples\":40000,\"source\":\"Mellicor watch\","
            "\"gain_db\":15,\"path_b\":\"one_b.cs16\"}\n");

  // Played back, the files give the banks' 12-bit counts of both paths.
  sim::Cs16Reader replay("rec/one.json");
  ASSERT_EQ(replay.samples(), 40000u);
  std::vector<int16_t> a(2 * 40000), b(2 * 40000);
  // The files hold each count times 16, and the replay reader gives the plain 12-bit counts back,
  // so they can be compared directly with the bank words.
  ASSERT_EQ(replay.read(a.data(), b.data(), 40000), 40000u);
  for (size_t k = 0; k < 40000; ++k) {
    uint64_t word;
    // Copied rather than read through a cast pointer, because a byte buffer may not be accessed as
    // 64-bit words.
    std::memcpy(&word, words.data() + 8 * k, 8);
    const cf want_a = zk::bank_word::sample(word, zk::bank_word::Path::A);
    const cf want_b = zk::bank_word::sample(word, zk::bank_word::Path::B);
    ASSERT_EQ(cf(a[2 * k], a[2 * k + 1]), want_a) << k;
    ASSERT_EQ(cf(b[2 * k], b[2 * k + 1]), want_b) << k;
  }
}

TEST_F(RadioRecordingTest, PathBIsUnpackedOnceAndOnlyWhenRecording) {
  Radio radio;
  const TwoPathBank paths(1000, 3);
  const auto bank = bank_of(paths.a, paths.b, 40e6);
  Access::unpack_a(radio, bank);
  Access::record(radio, bank);  // nothing requested
  EXPECT_FALSE(Access::iq_b_ready(radio));

  // A full second is 40 million samples, so both banks below fall within one recording.
  Access::recording(radio).request(1, "rec/one");
  Access::record(radio, bank);
  ASSERT_TRUE(Access::iq_b_ready(radio));
  EXPECT_EQ(Access::iq_b(radio), paths.b);
  // A later stage's change to path B is what it sees from then on.
  Access::iq_b(radio)[0] = cf(1, 1);
  // Unpacking again here would overwrite the changed sample with the bank's own, and the file
  // would show it.
  Access::record(radio, bank);
  // Closing brings what is still buffered into the files before they are read.
  Access::recording(radio).close();
  const std::string b = slurp("rec/one_b.cs16");
  ASSERT_EQ(b.size(), 2u * 1000 * 4);
  int16_t first_i;
  // The second bank starts after 1,000 samples of 4 bytes. Its first count is the 1 written above,
  // stored times 16.
  std::memcpy(&first_i, b.data() + 1000 * 4, 2);
  EXPECT_EQ(first_i, 16);
}

TEST_F(RadioRecordingTest, ClosingTheControllerMidRecordingLeavesNoSideFile) {
  // The recording is cut short once by close and once by the destructor, and both must leave the
  // same files.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    auto radio = std::make_unique<Radio>();
    sim::Air air(sim::Scene::parse(fm_scene(-20, -40)));
    air.begin_run(5800e6, 1);
    Access::recording(*radio).request(1, "rec/one");
    for (int n = 0; n < 2; ++n) {
      const auto bank = air_bank(air);
      Access::unpack_a(*radio, bank);
      Access::record(*radio, bank);
    }
    if (destroy) {
      radio.reset();
    } else {
      radio->close();
      EXPECT_FALSE(Access::recording(*radio).wanted());
    }
    // Two banks of 8,192 samples at 4 bytes each were kept. The samples stay on disk, and the
    // missing side file marks them as unfinished.
    EXPECT_EQ(fs::file_size("rec/one.cs16"), 2u * 8192 * 4);
    EXPECT_EQ(fs::file_size("rec/one_b.cs16"), 2u * 8192 * 4);
    EXPECT_FALSE(fs::exists("rec/one.json"));
    // Emptied between the rounds, or files of the first could satisfy the checks of the second.
    fs::remove_all("rec");
    fs::create_directory("rec");
  }
}

}  // namespace
