// The DC restorer end to end on the synthetic air: an FM video carrier 2 MHz
// off the centre through the adapter's DC blocker, restored by a restorer
// that starts from the wrong time constant.

#include "receiver/dc_restore.h"

#include "sim/air/air.h"
#include "sim/air/scene.h"
#include "tests/receiver/conditioning_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace {

using zk::DcRestore;
using zk::test::cf;

// Flat grey: the carrier sits 2 MHz up and its sync tips close to 0 Hz,
// inside the filter's notch, while the spectrum stays within 20 MS/s.
nlohmann::json carrier_scene(double tau_us, nlohmann::json events = nlohmann::json::array()) {
  return {
      {"seed", 17},
      {"noise_db", -75},
      {"adapter", {{"tau_us", tau_us}}},
      {"emitters",
       {{{"type", "fm_video"},
         {"mhz", 5802},
         {"standard", "PAL"},
         {"content", "flat"},
         {"level_db", -25}}}},
      {"events", events},
  };
}

// One simulated receiver channel: renders the scene bank by bank as interleaved 16-bit I/Q and
// hands it out as complex floats, the form the restorer takes.
class Stream {
 public:
  // ai_ holds two integers per complex sample, hence twice the bank size.
  Stream(nlohmann::json const& scene, int rate_shift, double gain_db)
      : air_(sim::Scene::parse(scene)), ai_(2 * sim::kBankSamples), bank_(sim::kBankSamples) {
    // Tuned to 5800 MHz, so the scene's 5802 MHz emitter lands 2 MHz above the centre.
    air_.begin_run(5800e6, rate_shift);
    air_.set_gain_db(gain_db);
  }
  // The reference points into bank_, which the following call overwrites. Callers may change the
  // samples in place, since a bank is rendered afresh each time.
  std::vector<cf>& next() {
    air_.render_counts(ai_.data(), nullptr);
    for (int k = 0; k < sim::kBankSamples; ++k) bank_[k] = cf(ai_[2 * k], ai_[2 * k + 1]);
    return bank_;
  }
  double rate() const { return air_.fs(); }

 private:
  sim::Air air_;
  std::vector<int16_t> ai_;
  std::vector<cf> bank_;
};

TEST(DcRestoreOnTheAir, FindsTheFilterAndUndoesIt) {
  for (int shift : {2, 1}) {
    // Both streams share the seed and differ in tau alone, so the clean one shows the spread that
    // would remain if the filter were undone perfectly.
    Stream filtered(carrier_scene(6.5), shift, 15);
    Stream clean(carrier_scene(1e6), shift, 15);  // a filter too slow to matter
    const double rate = filtered.rate();
    SCOPED_TRACE(rate);
    DcRestore restore;
    restore.reset(rate);
    restore.at_gain(15);
    // The 5.6 us start lies outside the 6.175 to 6.825 us accepted at the end, so the test cannot
    // pass unless tau moves.
    ASSERT_DOUBLE_EQ(restore.tau, 5.6e-6);

    const int banks = static_cast<int>(2.0 * rate / sim::kBankSamples);  // 2 s
    double spread_in = 0, spread_out = 0, spread_clean = 0;
    int measured = 0;
    for (int i = 0; i < banks; ++i) {
      auto& x = filtered.next();
      auto& c = clean.next();
      // Averages cover the last 40 banks, leaving the earlier ones for tau and the mix to settle.
      const bool last = i >= banks - 40;
      // Measured before run(), which overwrites x with the restored samples.
      if (last) spread_in += zk::test::envelope_spread(x);
      restore.run(x.data(), x.size());
      if (last) {
        spread_out += zk::test::envelope_spread(x);
        spread_clean += zk::test::envelope_spread(c);
        ++measured;
      }
    }
    spread_in /= measured;
    spread_out /= measured;
    spread_clean /= measured;
    EXPECT_NEAR(restore.tau, 6.5e-6, 0.05 * 6.5e-6);
    EXPECT_EQ(restore.mix, 1);
    EXPECT_LE(spread_out, 0.5 * spread_in);
    // At most a quarter of the spread added by the filter may remain: with 0.20 in and 0.04 clean,
    // the limit is 0.08.
    EXPECT_LE(spread_out, spread_clean + 0.25 * (spread_in - spread_clean));
  }
}

// The restorer is never told the gain here, so it has to notice the step from the samples.
TEST(DcRestoreOnTheAir, GainStepHoldsTheCorrectionOff) {
  const double step_ms = 800;
  Stream air(carrier_scene(6.5, {{{"at_ms", step_ms}, {"adapter_gain_db", 20}}}), 2, -5);
  const double rate = air.rate();
  DcRestore restore;
  restore.reset(rate);
  const double bank_ms = sim::kBankSamples / rate * 1e3;
  double off_from = -1, off_until = -1;
  for (int i = 0; i * bank_ms < step_ms + 400; ++i) {
    auto& x = air.next();
    const uint64_t steps = restore.steps;
    restore.run(x.data(), x.size());
    // Time at the end of the bank, so banks below step_ms lie wholly before the step and must
    // count none.
    const double t = (i + 1) * bank_ms;
    if (t < step_ms) {
      ASSERT_EQ(restore.steps, 0u) << t;
      continue;
    }
    // Latches the first bank in which the step count rises; later steps leave off_from alone.
    if (off_from < 0 && restore.steps > steps) {
      EXPECT_EQ(restore.mix, 0);
      off_from = t;
    }
    if (off_from >= 0 && off_until < 0 && restore.mix > 0) off_until = t;
  }
  ASSERT_GT(off_from, 0);
  ASSERT_GT(off_until, 0);
  // Both times are known only to a bank, hence two banks of slack on the 20 ms hold.
  EXPECT_GE(off_until - off_from, 20 - 2 * bank_ms);
  EXPECT_GT(restore.steps, 0u);
}

}  // namespace
