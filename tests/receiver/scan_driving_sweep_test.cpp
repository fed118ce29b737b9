// The sweep driven on the simulated receiver: passes of alternating plans
// and the spectrum JSON's marker and pass count.

#include "receiver/scan/sweep.h"
#include "tests/receiver/scan_driving_support.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zk::test {
namespace {

constexpr char kNoise[] = R"({"seed": 21, "noise_db": -60})";

class SweepTest : public ScanDrivingTest {
 protected:
  // Waits until the spectrum JSON shows at least passes finished passes.
  void wait_passes(Radio& radio, uint64_t passes, double lo_hz, double hi_hz) {
    ASSERT_TRUE(eventually([&] { return spectrum(radio, lo_hz, hi_hz)["sweeps"] >= passes; },
                           std::chrono::seconds(180)));
  }
};

TEST_F(SweepTest, PassesAlternateTheTwoPlansAndTheSpectrumCountsThem) {
  use_scene(kNoise);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  const size_t calls_before = call_count();
  // Where the receiver stands before the sweep: the open's own tuning
  // (which is no setting call) or the last setting.
  const std::vector<double> opened = tuned();
  const double start_hz = opened.empty() ? status(radio)["freq_hz"].get<double>() : opened.back();
  radio.sweep(5635e6, 5955e6);

  const std::vector<double> even = Sweep::plan(5635e6, 5955e6, 0);
  const std::vector<double> odd = Sweep::plan(5635e6, 5955e6, 1);
  ASSERT_EQ(even.size(), 11u);
  ASSERT_EQ(odd.size(), 12u);
  // Steps tuned before the first, second and third pass ended.
  const size_t ends[] = {11, 23, 34};
  // The steps in the order the passes take them, further than the test
  // looks, behind the tuning the sweep started from: until the receiver has
  // taken the first step the marker may still show that one.
  std::vector<double> planned{start_hz};
  const size_t shift = 1;
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<double> const& p = pass % 2 ? odd : even;
    planned.insert(planned.end(), p.begin(), p.end());
  }

  // Sampled while the sweep runs. A pass is counted after its last step
  // was tuned and before the next pass's first one is, so a count seen
  // bounds the tunes made after it, and tunes seen bound a later count.
  uint64_t sweeps = 0;
  while (sweeps < 3) {
    const size_t tunes_before = tuned(calls_before).size();
    const nlohmann::json sp = spectrum(radio, 5635e6, 5955e6);
    const size_t tunes_after = tuned(calls_before).size();
    sweeps = sp["sweeps"];
    ASSERT_LE(sweeps, 3u);
    if (sweeps > 0) {
      EXPECT_GE(tunes_after, ends[sweeps - 1]) << "counted before its last step was tuned";
    }
    if (sweeps < 3 && tunes_before > ends[sweeps]) ADD_FAILURE() << "a finished pass not counted";
    // The marker is the step tuned last, or the one before while the
    // receiver is still taking the new setting. The controller names its
    // new step just before the receiver records the setting, so the marker
    // may also be the planned step after the last one recorded.
    const double at_hz = sp["at_mhz"].get<double>() * 1e6;
    if (tunes_before > 0) {
      const size_t from = tunes_before + shift >= 2 ? tunes_before + shift - 2 : 0;
      const size_t to = std::min(tunes_after + shift + 1, planned.size());
      EXPECT_NE(std::find(planned.begin() + long(from), planned.begin() + long(to), at_hz),
                planned.begin() + long(to))
          << "at_mhz " << sp["at_mhz"];
    }
    EXPECT_EQ(sp["at_width_mhz"], 33.0);
  }
  EXPECT_EQ(log().count("radio: sweep 5635..5955 MHz, 11 steps a pass"), 1u);

  std::vector<double> steps = tuned(calls_before);
  ASSERT_GE(steps.size(), ends[2]);
  steps.resize(ends[2]);
  std::vector<double> expected = even;
  expected.insert(expected.end(), odd.begin(), odd.end());
  expected.insert(expected.end(), even.begin(), even.end());
  EXPECT_EQ(steps, expected);
  for (sim::ReceiverCall const& c : control().calls()) {
    if (c.kind == sim::ReceiverCall::Kind::set) {
      EXPECT_EQ(c.settings.rate_sel, 1);
    }
  }

  radio.idle();
  ASSERT_TRUE(eventually([&] { return status(radio)["mode"] == "idle"; }));
  const std::string idle_text = radio.spectrum_json(5635e6, 5955e6);
  EXPECT_NE(idle_text.find("\"at_mhz\":0.0,"), std::string::npos) << idle_text.substr(0, 120);
  EXPECT_NE(idle_text.find("\"sweeps\":0,"), std::string::npos) << idle_text.substr(0, 120);
  // The passes drew the range.
  const nlohmann::json drawn = spectrum(radio, 5640e6, 5950e6);
  for (auto const& db : drawn["db"]) EXPECT_TRUE(db.is_number());
}

TEST_F(SweepTest, ANewSweepStartsCountingAgain) {
  use_scene(kNoise);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  radio.sweep(5700e6, 5600e6);  // the ends in either order
  ASSERT_TRUE(log().wait_for("radio: sweep 5600..5700 MHz, 4 steps a pass"));
  wait_passes(radio, 1, 5600e6, 5700e6);
  radio.sweep(5600e6, 5700e6);
  EXPECT_EQ(spectrum(radio, 5600e6, 5700e6)["sweeps"], 0);
  wait_passes(radio, 1, 5600e6, 5700e6);
  EXPECT_EQ(log().count("radio: sweep 5600..5700 MHz, 4 steps a pass"), 2u);
}

}  // namespace
}  // namespace zk::test
