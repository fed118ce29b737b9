// The video scan driven on the simulated receiver: steps, progress, the
// first look's extra steps, the end in idle or a watch, and requests that
// overtake a running scan.

#include "receiver/scan/scan_plan.h"
#include "tests/receiver/scan_driving_support.h"

#include <cmath>

namespace zk::test {
namespace {

constexpr char kEmptyBand[] = R"({"seed": 11, "noise_db": -60})";

// A flat block from 5650 to 5672 MHz standing 12 dB over the noise floor.
constexpr char kSceneA[] = R"({"seed": 12, "noise_db": -60,
  "emitters": [{"type": "noise_band", "mhz": 5661, "width_mhz": 22, "level_db": -51.5}]})";

// A block wholly inside the scan's last step (5630 MHz), so that the last
// step runs a long capture.
constexpr char kHumpInLastStep[] = R"({"seed": 13, "noise_db": -60,
  "emitters": [{"type": "noise_band", "mhz": 5625, "width_mhz": 8, "level_db": -55}]})";

constexpr char kDone[] = "scan: done, ";

class ScanTest : public ScanDrivingTest {
 protected:
  void wait_done(Radio& radio) {
    ASSERT_TRUE(log().wait_for(kDone, std::chrono::seconds(120)));
    ASSERT_TRUE(eventually([&] { return status(radio)["mode"] != "scan"; }));
  }
};

struct EndCase {
  char const* name;
  double hz;  // 0: the scan starts idle
  char const* done;
  char const* mode;
  double watch_hz;
};

class ScanEndTest : public ScanTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ScanEndTest, AnEmptyBandWalksThePlanAndEndsAsAsked) {
  const EndCase& c = GetParam();
  use_scene(kEmptyBand);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  const size_t calls_before = call_count();
  radio.scan(c.hz, Kind::analog);
  wait_done(radio);

  const std::vector<std::string> scan_lines = [&] {
    std::vector<std::string> out;
    for (std::string const& t : log().texts()) {
      if (t.rfind("scan: ", 0) == 0 || t.rfind("radio: scan", 0) == 0) out.push_back(t);
    }
    return out;
  }();
  EXPECT_EQ(scan_lines, (std::vector<std::string>{"radio: scan, 29 steps", "scan: HDZero, 0 of 20 channels to try",
                                                   c.done}));

  // Every step at its plan centre, in plan order, at 40 MS/s with no forced
  // centre and the sampler's own transfer depth.
  const std::vector<sim::ReceiverCall> calls = control().calls();
  std::vector<double> steps;
  for (size_t i = calls_before; i < calls.size() && steps.size() < 29; ++i) {
    if (calls[i].kind != sim::ReceiverCall::Kind::set) continue;
    steps.push_back(calls[i].settings.freq_hz);
    EXPECT_EQ(calls[i].settings.rate_sel, 1);
    EXPECT_EQ(calls[i].settings.centre_hz, 0);
    EXPECT_EQ(calls[i].settings.urb_depth, 0);
  }
  EXPECT_EQ(steps, ScanPlan::plan());

  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], c.mode);
  EXPECT_EQ(s["pilots"], nlohmann::json::array());
  EXPECT_EQ(s["watch_hz"], c.watch_hz);
  if (c.hz > 0) {
    EXPECT_EQ(s["kind"], "analog");
  }
  EXPECT_FALSE(s.contains("scan_step"));

  // The first looks drew the band: every bin of the scanned range has a level.
  const nlohmann::json sp = spectrum(radio, 5640e6, 5940e6);
  for (auto const& db : sp["db"]) EXPECT_TRUE(db.is_number());
  EXPECT_EQ(sp["at_mhz"], 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanEndTest,
    ::testing::Values(
        EndCase{"StartedIdle", 0, "scan: done, 0 pilot(s), 0 extra step(s), 0 HDZero channel(s) tried", "idle", 0},
        EndCase{"FromChannel", 5800e6, "scan: done, 0 pilot(s), 0 extra step(s), 0 HDZero channel(s) tried, watching",
                "watch", 5.8e9}),
    [](::testing::TestParamInfo<EndCase> const& info) { return std::string(info.param.name); });

TEST_F(ScanTest, ASignalCutByAStepEdgeGetsOneExtraStepThatIsWalkedNext) {
  use_scene(kSceneA);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  const size_t calls_before = call_count();
  radio.scan(0, Kind::analog);
  wait_done(radio);

  const std::vector<std::string> extras = log().starting("scan: 5670.0 MHz step: extra step at ");
  ASSERT_EQ(extras.size(), 1u) << ::testing::PrintToString(log().texts());
  const Measured m = measured(extras[0]);
  EXPECT_EQ(m.shape, "scan: # MHz step: extra step at # MHz, for a signal at #..# MHz (#: an end no step saw), # dB");
  ASSERT_EQ(m.values.size(), 6u) << extras[0];
  const std::vector<double> v(m.values.begin() + 1, m.values.begin() + 4);
  EXPECT_NEAR(m.values[5], 12.0, 2.0);
  EXPECT_NEAR(v[0], 5661.0, 0.3);
  EXPECT_NEAR(v[1], 5650.0, 0.3);
  EXPECT_NEAR(v[2], 5672.0, 0.3);
  // The block covers R1's band, so that HDZero channel is tried too.
  EXPECT_EQ(log().count("scan: done, 0 pilot(s), 1 extra step(s), 1 HDZero channel(s) tried"), 1u)
      << ::testing::PrintToString(log().starting("scan: "));

  // The extra step comes right after the step that asked for it, and its
  // hump gets a video check (no video here).
  std::vector<double> steps = tuned(calls_before);
  steps.resize(std::min<size_t>(steps.size(), 30));
  std::vector<double> expected = ScanPlan::plan();
  expected.insert(expected.begin() + 2, 5661e6);
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], expected[i], 0.3e6) << "step " << i;
  const std::vector<std::string> humps = log().starting("scan: 5660.0 MHz hump ");
  ASSERT_FALSE(humps.empty());
  EXPECT_NE(humps[0].find("-> no video"), std::string::npos) << humps[0];
  EXPECT_EQ(status(radio)["mode"], "idle");
}

TEST_F(ScanTest, ProgressCountsTheFinishedStepsOfTheGrownPlan) {
  use_scene(kSceneA);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  radio.scan(0, Kind::analog);
  // Sampled while the scan runs: never past the plan, and the plan holds
  // the extra step once it is known.
  uint64_t last_step = 0;
  bool saw_grown = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The HDZero tries (one here: the block covers R1) add their steps
  // after the walk.
  bool saw_tries = false;
  while (std::chrono::steady_clock::now() < limit) {
    const nlohmann::json s = status(radio);
    if (s["mode"] != "scan") break;
    const uint64_t step = s["scan_step"], of = s["scan_steps"];
    EXPECT_GE(step, last_step);
    EXPECT_LE(step, of);
    EXPECT_TRUE(of == 29 || of == 30 || of == 31) << of;
    saw_grown = saw_grown || of == 30;
    saw_tries = saw_tries || of == 31;
    last_step = step;
  }
  wait_done(radio);
  EXPECT_TRUE(saw_grown);
  EXPECT_EQ(log().count("scan: HDZero, 1 of 20 channels to try"), 1u);
  EXPECT_TRUE(saw_tries || last_step <= 30);
}

struct RateCase {
  char const* name;
  char const* scene;
  double bank_fs;  // the rate the banks report; 0: their own
};

class ScanRateTest : public ScanTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ScanRateTest, BanksNotAtFortyMegasamplesNeverFillAStep) {
  const RateCase& c = GetParam();
  use_scene(c.scene);
  if (c.bank_fs > 0) control().set_bank_fs(c.bank_fs);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  radio.scan(0, Kind::analog);
  const uint64_t start = control().delivered();
  ASSERT_TRUE(control().wait_delivered(start + 400));
  ASSERT_TRUE(eventually([&] { return status(radio)["banks"] >= 400; }));
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "scan");
  EXPECT_EQ(s["scan_step"], 0);
  EXPECT_EQ(s["scan_steps"], 29);
  EXPECT_EQ(log().starting("scan: ").size(), 0u);
  // The spectrum marks the step being tried.
  const nlohmann::json sp = spectrum(radio, 5600e6, 5700e6);
  EXPECT_EQ(sp["at_mhz"], 5652.0);
  EXPECT_EQ(sp["at_width_mhz"], 33.0);
  EXPECT_EQ(sp["sweeps"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanRateTest,
    ::testing::Values(RateCase{"Usb2Adapter", R"({"seed": 14, "noise_db": -60, "receiver": {"usb3": false}})", 0},
                      RateCase{"JustUnderForty", R"({"seed": 14, "noise_db": -60})", 39'999'999}),
    [](::testing::TestParamInfo<RateCase> const& info) { return std::string(info.param.name); });

TEST_F(ScanTest, AnIdleRequestDuringTheLastLongCaptureEndsTheScanWithoutAWatch) {
  use_scene(kHumpInLastStep);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  // The hump line is written between the long capture and the merge: the
  // request lands while the step is still being finished.
  idle_on_line(radio, "scan: 5630.0 MHz hump ");
  radio.scan(5800e6, Kind::analog);
  ASSERT_TRUE(log().wait_for("scan: 5630.0 MHz hump ", std::chrono::seconds(120)));
  ASSERT_TRUE(eventually([&] { return status(radio)["mode"] == "idle"; }));
  // Later banks reach the idle mode; the late step neither began the
  // HDZero phase nor ended the scan.
  const uint64_t now = control().delivered();
  ASSERT_TRUE(control().wait_delivered(now + 50));
  EXPECT_EQ(log().starting("scan: HDZero").size(), 0u);
  EXPECT_EQ(log().starting(kDone).size(), 0u);
  EXPECT_EQ(log().starting("radio: watch").size(), 0u);
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "idle");
  EXPECT_EQ(s["watch_hz"], 0);
}

TEST_F(ScanTest, ANewScanOvertakingARunningOneRestartsItsProgress) {
  use_scene(kEmptyBand);
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  radio.scan(0, Kind::analog);
  ASSERT_TRUE(eventually([&] { return status(radio).value("scan_step", 0) >= 3; }, std::chrono::seconds(60)));
  radio.scan(0, Kind::analog);
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["scan_step"], 0);
  EXPECT_EQ(s["scan_steps"], 29);
  wait_done(radio);
  EXPECT_EQ(log().count("radio: scan, 29 steps"), 2u);
  EXPECT_EQ(log().starting(kDone).size(), 1u);
}

}  // namespace
}  // namespace zk::test
