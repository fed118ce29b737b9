// The analog watch on the simulated receiver: banks of the synthetic air's
// FM video through the controller's watch path, the decode thread and the
// frame gate to a picture recorder.

#include "tests/receiver/analog/decoder_air.h"
#include "tests/receiver/controller_support.h"
#include "tests/receiver/watch_checks.h"

#include "sim/air/composite.h"
#include "sim/air/frame_recorder.h"
#include "sim/air/scene.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zk::test {
namespace {

using Access = RadioTestAccess;
using namespace std::chrono_literals;

// An FM video transmitter whose carrier (at blanking) sits on the given
// frequency, with the noise and DC blocker of the decoder's own scenes.
nlohmann::json fm_video(double carrier_hz, bool pal) {
  const sim::CompositeTiming& timing =
      sim::composite_timing(pal ? sim::VideoStandard::pal : sim::VideoStandard::ntsc);
  const double deviation_mhz = 5.6;
  const double blank_mhz = -2.8 + deviation_mhz * -timing.v_sync / (1 - timing.v_sync);
  VideoStd const& std = pal ? kPal : kNtsc;
  return {
      {"type", "fm_video"},
      {"mhz", carrier_hz * 1e-6 + blank_mhz},
      {"level_db", -30},
      {"standard", pal ? "PAL" : "NTSC"},
      {"content", "bars75"},
      {"deviation_mhz", deviation_mhz},
      {"setup", !pal},
      {"active_us", {std.active_start_us, std.active_start_us + std.active_us}},
  };
}

sim::Scene air(std::vector<nlohmann::json> const& emitters) {
  nlohmann::json scene = {
      {"seed", 11},
      {"noise_db", -45},
      {"adapter", {{"tau_us", 5.6}, {"dc_offset_a", {37, -23}}}},
      {"emitters", emitters},
  };
  return sim::Scene::parse(scene);
}

// Every complete picture is 720 wide and `height` high, and the kept
// pictures from index `first` on show the bars within 12 of the model.
void expect_bars(Sink& sink, VideoStd const& std, int height, size_t first) {
  ASSERT_GE(sink.count(), 4u);
  std::lock_guard lock(sink.mutex);
  for (auto const& [w, h] : sink.sizes) {
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, height);
  }
  ASSERT_GE(sink.pictures.size(), first + 1);
  for (size_t i = first; i < sink.pictures.size(); ++i) EXPECT_LE(bar_error(sink.pictures[i], std), 12) << i;
}

class WatchRadioTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    control().set_source({});
    // Free pacing capped at real time: a slow machine only runs slower and
    // the simulator never skips banks.
    control().set_pacing(sim::Pacing::free, 1.0);
  }

  // PAL bars at 5,800 MHz watched at 40 MS/s with offset tuning, pictures
  // to sink.
  std::unique_ptr<Radio> watch_pal_bars(Sink& sink) {
    control().set_scene(air({fm_video(5.8e9, true)}));
    auto radio = std::make_unique<Radio>([&sink](Frame const& f) { sink(f); });
    keep_up(*radio);
    radio->set_offset_tuning(true);
    radio->open(-1);
    radio->watch(5.8e9, Kind::analog);
    return radio;
  }

  // The "video" object once it shows a lock (after a refresh).
  nlohmann::json locked_video(Radio& radio) {
    nlohmann::json video;
    eventually(
        [&] {
          video = status(radio)["video"];
          return video.value("locked", false) && video.value("fps", 0.0) > 0;
        },
        20s);
    return video;
  }
};

TEST_F(WatchRadioTest, PalBarsAt40MegasamplesReachTheSinkInColour) {
  Sink sink;
  const std::unique_ptr<Radio> owner = watch_pal_bars(sink);
  Radio& radio = *owner;

  const nlohmann::json video = locked_video(radio);
  const nlohmann::json whole = status(radio);
  SCOPED_TRACE(whole.dump());
  EXPECT_EQ(log().count("radio: watch 5800.000 MHz at 40 MS/s"), 1u);
  expect_pal_bars_watched(whole, video, log().starting("video: acquired, "));
  EXPECT_EQ(status(radio)["watch_msps"], 40);

  // A refresh comes by the wall clock; a slow build may have decoded little.
  EXPECT_TRUE(eventually([&] { return sink.count() >= 12; }));
  radio.close();
  // The first pictures may still carry the acquisition's settling; from the
  // tenth on the colours hold.
  expect_bars(sink, kPal, 576, 4);
}

TEST_F(WatchRadioTest, NtscAt20MegasamplesIsRepairedAroundDc) {
  control().set_scene(air({fm_video(5.8e9, false)}));
  Sink sink;
  Radio radio([&](Frame const& f) { sink(f); });
  keep_up(radio);
  ASSERT_TRUE(radio.set_watch_rate(2));
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);

  const nlohmann::json video = locked_video(radio);
  EXPECT_EQ(status(radio)["watch_msps"], 20);
  EXPECT_NEAR(video["rate"].get<double>(), 59.94, 0.005);
  EXPECT_EQ(video["std"], "NTSC");
  EXPECT_TRUE(eventually([&] { return sink.count() >= 30; })) << sink.count() << " " << video.dump();
  radio.close();

  // The repair's restorer settles over the first third of a second (the
  // bars are up to about 30 off until the tenth picture); from the
  // twentieth on the colours hold.
  expect_bars(sink, kNtsc, 484, 5);
}

// Hidden pictures as the periodic watch line reports them.
uint64_t hidden_in_watch_line(Radio& radio, LogRecorder& log) {
  const size_t before = log.starting("status: watch").size();
  Access::set_ticks(radio, 4);
  ControllerTest::eventually([&] { return log.starting("status: watch").size() > before; });
  const std::vector<std::string> lines = log.starting("status: watch");
  if (lines.size() <= before) return UINT64_MAX;
  const std::string& line = lines.back();
  const std::string tail = "torn frames hidden ";
  const size_t at = line.rfind(tail);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(line.substr(at + tail.size()));
}

TEST_F(WatchRadioTest, ASkipOfBankNumbersHidesTheNextTwoPictures) {
  Sink sink;
  const std::unique_ptr<Radio> owner = watch_pal_bars(sink);
  Radio& radio = *owner;
  ASSERT_TRUE(eventually([&] { return sink.count() >= 4; }));
  // A watch's first bank follows no other, so its start counts as a gap too.
  const uint64_t at_start = hidden_in_watch_line(radio, log());
  ASSERT_NE(at_start, UINT64_MAX);

  // Well past the 500 ms that join gaps into one outage.
  std::this_thread::sleep_for(600ms);
  const size_t shown_before = sink.count();
  control().drop_banks(3);
  ASSERT_TRUE(eventually([&] { return sink.count() >= shown_before + 6; }));
  EXPECT_EQ(hidden_in_watch_line(radio, log()), at_start + 2);
  radio.close();
}

TEST_F(WatchRadioTest, StreamRestartsAreLoggedAndThePictureGoesOn) {
  Sink sink;
  const std::unique_ptr<Radio> owner = watch_pal_bars(sink);
  Radio& radio = *owner;
  ASSERT_TRUE(eventually([&] { return sink.count() >= 2; }));

  control().restart_fault("bulk-in timed out");
  ASSERT_TRUE(log().wait_for("radio: stream restarted (gen "));
  const std::vector<std::string> lines = log().starting("radio: stream restarted (gen ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", decoder keeps going"), std::string::npos) << lines[0];
  const size_t after = sink.count();
  EXPECT_TRUE(eventually([&] { return sink.count() >= after + 6; }));
  EXPECT_EQ(status(radio)["watch_msps"], 40);
  radio.close();
}

TEST_F(WatchRadioTest, AfterLosingBlocksAt40MegasamplesThePictureComesBackAt20) {
  Sink sink;
  const std::unique_ptr<Radio> owner = watch_pal_bars(sink);
  Radio& radio = *owner;
  ASSERT_TRUE(eventually([&] { return sink.count() >= 2; }));

  // A watch that began 10 s ago: losses count from the policy's next poll.
  Access::fallback(radio).watch_started(now_ms() - 10'000, true);
  // A bank lost now and then until the polls, 200 ms apart, have seen ten.
  const std::string fell_back = "radio: 40 MS/s lost ";
  ASSERT_TRUE(eventually([&] {
    if (!log().starting(fell_back).empty()) return true;
    control().drop_banks(1);
    return false;
  }));
  const std::vector<std::string> lines = log().starting(fell_back);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": watching at 20 MS/s from now on"), std::string::npos) << lines[0];

  // Banks at 20 MS/s build a new front end, which locks on the same bars.
  const size_t before = sink.count();
  auto acquired_after_fallback = [&] {
    const std::vector<std::string> texts = log().texts();
    size_t i = 0;
    while (i < texts.size() && texts[i].rfind(fell_back, 0) != 0) ++i;
    for (; i < texts.size(); ++i) {
      if (texts[i].rfind("video: acquired, ", 0) == 0) return texts[i];
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return !acquired_after_fallback().empty(); }));
  EXPECT_NE(acquired_after_fallback().find("-> PAL"), std::string::npos) << acquired_after_fallback();
  EXPECT_TRUE(eventually([&] { return sink.count() >= before + 12; })) << sink.count() - before;
  const nlohmann::json whole = status(radio);
  SCOPED_TRACE(whole.dump());
  EXPECT_EQ(whole["watch_msps"], 20);
  EXPECT_EQ(whole["fs"], 20e6);
  EXPECT_EQ(whole["fallback"], true);
  EXPECT_EQ(last_set().rate_sel, 2);
  radio.close();
  std::lock_guard lock(sink.mutex);
  for (size_t i = before; i < sink.sizes.size(); ++i) EXPECT_EQ(sink.sizes[i].second, 576) << i;
}

TEST_F(WatchRadioTest, ANewChannelBuildsANewFrontEndAndNoPictureMixesTheTwo) {
  control().set_scene(air({fm_video(5.8e9, true), fm_video(5.74e9, false)}));
  Sink sink;
  Radio radio([&](Frame const& f) { sink(f); });
  keep_up(radio);
  radio.set_offset_tuning(true);
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);
  ASSERT_TRUE(eventually([&] { return sink.count() >= 3; }));
  radio.watch(5.74e9, Kind::analog);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink.mutex);
    return !sink.sizes.empty() && sink.sizes.back().second == 484;
  }));
  const size_t switched = sink.count();
  ASSERT_TRUE(eventually([&] { return sink.count() >= switched + 4; }));
  radio.close();

  // PAL pictures, then only NTSC ones: the size changed exactly once.
  EXPECT_EQ(sink.recorder.size_changes(), 1u);
  std::lock_guard lock(sink.mutex);
  size_t first_ntsc = 0;
  while (first_ntsc < sink.sizes.size() && sink.sizes[first_ntsc].second == 576) ++first_ntsc;
  for (size_t i = first_ntsc; i < sink.sizes.size(); ++i) EXPECT_EQ(sink.sizes[i].second, 484) << i;
}

TEST_F(WatchRadioTest, ACloseRightAfterIdleEndsTheDecodeThreadPromptly) {
  Sink sink;
  const std::unique_ptr<Radio> owner = watch_pal_bars(sink);
  Radio& radio = *owner;
  ASSERT_TRUE(locked_video(radio).value("locked", false));
  radio.idle();
  const auto start = std::chrono::steady_clock::now();
  radio.close();
  // A generous bound: the decode thread's wait is 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(Access::threads_running(radio));
  // The last statistics stay for the status after the watch.
  EXPECT_EQ(status(radio)["video"]["std"], "PAL");
}

}  // namespace
}  // namespace zk::test

namespace zk::test {
namespace {

// Silent banks, released one by one.
class WatchIntakeTest : public ControllerTest {
 protected:
  void start(Radio& radio) {
    radio.open(-1);
    radio.watch(5.8e9, Kind::analog);
    ASSERT_TRUE(control().step(4));
    ASSERT_TRUE(eventually([&] { return log().count("radio: watch 5800.000 MHz at 40 MS/s") == 1; }));
    // The line comes before the dsp thread tunes: banks released before the
    // receiver is asked for 5800 MHz would all be dropped as the old tuning.
    ASSERT_TRUE(eventually([&] {
      for (sim::ReceiverCall const& c : control().calls()) {
        if (c.kind == sim::ReceiverCall::Kind::set && std::fabs(c.settings.freq_hz - 5.8e9) < 10e6) return true;
      }
      return false;
    }));
    ASSERT_TRUE(control().step(4));
  }
  size_t restarts() { return log().starting("radio: stream restarted (gen ").size(); }
};

TEST_F(WatchIntakeTest, EveryNewGenerationOfFittingBanksIsARestart) {
  Radio radio;
  start(radio);
  ASSERT_TRUE(control().step(4));
  const size_t before = restarts();
  for (int i = 0; i < 3; ++i) {
    control().bump_generation();
    ASSERT_TRUE(control().step(2));
  }
  EXPECT_TRUE(eventually([&] { return restarts() == before + 3; })) << restarts();
  for (std::string const& line : log().starting("radio: stream restarted (gen "))
    EXPECT_NE(line.find("), decoder keeps going"), std::string::npos) << line;
  radio.close();
}

TEST_F(WatchIntakeTest, BanksAtAnotherRateAreDroppedBeforeAnythingLooksAtThem) {
  Radio radio;
  start(radio);
  ASSERT_TRUE(control().step(4));
  const size_t before = restarts();
  control().set_bank_fs(39'999'999);
  for (int i = 0; i < 3; ++i) {
    control().bump_generation();
    ASSERT_TRUE(control().step(2));
  }
  // Banks are handled in order: once a fitting bank's restart shows, every
  // bank before it has been looked at.
  control().set_bank_fs(0);
  control().bump_generation();
  ASSERT_TRUE(control().step(2));
  ASSERT_TRUE(eventually([&] { return restarts() > before; }));
  EXPECT_EQ(restarts(), before + 1);
  radio.close();
}

TEST_F(WatchIntakeTest, ACombinedAntennaModeIsTakenOnceFromTheNextBank) {
  Radio radio;
  start(radio);
  EXPECT_EQ(log().starting("radio: video antennas ").size(), 0u);
  radio.antennas.store(1);
  EXPECT_TRUE(step_until([&] { return !log().starting("radio: video antennas ").empty(); }));
  radio.antennas.store(0);
  EXPECT_TRUE(step_until([&] { return log().count("radio: video antennas A only") > 0; }));
  EXPECT_EQ(log().starting("radio: video antennas ").size(), 2u);
  EXPECT_EQ(log().count("radio: video antennas A + B combined"), 1u);
  radio.close();
}

TEST_F(WatchIntakeTest, BanksOfOddLengthsPassWithoutHarm) {
  Radio radio;
  start(radio);
  control().set_bank_lengths({0, 7, 65'537, 65'536, 8, 1});
  ASSERT_TRUE(control().step(8));
  control().drop_banks(5);  // a jump in the bank numbers
  ASSERT_TRUE(control().step(4));
  EXPECT_TRUE(radio.is_open());
  EXPECT_FALSE(radio.dead());
  radio.close();
}

}  // namespace
}  // namespace zk::test
