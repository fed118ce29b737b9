// The decoder on the synthetic air over seconds of signal: the lock's
// statistics over time, long fades, noise, the fields of a progressive
// source and the recoveries that take a second or more.
#include "tests/receiver/analog/decoder_air.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace zk::test {
namespace {

AirVideo clean(VideoStd const& std, double rate) { return clean_scene(std, rate); }

TEST(DecoderAir, TenSecondsOfBars) {
  struct Case {
    VideoStd const* std;
    double rate;
    PictureOpts pic;
  } const cases[] = {{&kNtsc, 40e6, kPictureComb | kPictureSmooth}, {&kPal, 20e6, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.std->name);
    AirRun run(clean(*c.std, c.rate), {}, c.pic);
    FrameColours colours{c.std};
    colours.run = &run;
    double first_s = -1;
    uint64_t fields_at_first = 0;
    run.on_frame = [&](Frame const& f) {
      colours(f);
      // The first complete frame is the zero point for the counts below, so the time taken by the
      // acquisition does not enter the expected number of fields.
      if (f.row_to >= f.height && first_s < 0) {
        first_s = run.decoded_s();
        fields_at_first = run.fe->decoder->fields;
      }
    };
    run.play(10.0);
    const Decoder::Stats s = run.fe->stats();
    EXPECT_EQ(s.acquisitions, 1u);
    EXPECT_EQ(s.losses + s.rephases + s.holds + s.level_jumps + s.fields_coasted + s.fields_put_right, 0u);
    EXPECT_TRUE(s.colour);
    // A clean signal stays below 1 because the lines of the vertical interval carry no hsync: in
    // PAL 7.5 of 312.5 lines, which leaves 0.976.
    EXPECT_GE(s.lock, 0.96f);
    EXPECT_LE(s.lock, 0.98f);
    const double expected = (run.decoded_s() - first_s) * c.std->field_rate_hz();
    EXPECT_NEAR(double(s.fields - fields_at_first), expected, 2.0);
    // The frame that set first_s is itself in the count, hence the one taken off. With one frame
    // for each field, about 9.9 s of PAL should give some 495 of both.
    EXPECT_NEAR(double(s.frames) - 1, expected, 2.0);
    EXPECT_LE(colours.worst, 12.0);
  }
}

TEST(DecoderAir, ALongFadeLosesTheLockAndFindsItAgain) {
  LogCapture log;
  AirChanges changes;
  changes.emitter_events =
      nlohmann::json::array({{{"at_ms", 2000}, {"on", false}}, {{"at_ms", 6000}, {"on", true}}});
  AirVideo scene = clean(kPal, 20e6);
  scene.cnr_db = 30;
  AirRun run(scene, {}, 0, changes);
  double acquired_s = -1, lost_s = -1;
  float width_1s_later = -1;
  // The decoder is polled after each bank, which times its changes of state to within 0.41 ms. The
  // negative start values mean "not seen yet", so each moment is noted once.
  run.play(6.6, [&] {
    const Decoder::Stats s = run.fe->stats();
    if (acquired_s < 0 && !s.searching) acquired_s = run.seconds();
    if (lost_s < 0 && s.losses > 0) lost_s = run.seconds();
    // The width is read once, a little over a second after the loss. With the loss near 3.94 s
    // this falls near 5 s, still inside the fade, where the filter must have gone back to 0.
    if (lost_s > 0 && width_1s_later < 0 && run.seconds() > lost_s + 1.05)
      width_1s_later = s.filter_width_mhz;
  });
  const auto lost = log.with("video: lost lock (nothing has shown the line grid right for");
  ASSERT_EQ(lost.size(), 1u);
  double held_s = 0;
  char how[32] = {};
  // The scan stops at the closing bracket and takes at most 31 characters, which leaves room for
  // the terminator in how.
  ASSERT_EQ(std::sscanf(lost[0].c_str(),
                        "video: lost lock (nothing has shown the line grid right for %lf s, %31[^)])",
                        &held_s, how),
            2)
      << lost[0];
  // The hold is expected to last as long as the signal had been good: acquired near 0.06 s and
  // faded at 2.0 s, it is given up after about 1.94 s.
  EXPECT_NEAR(held_s, 2.0 - acquired_s, 0.1);
  EXPECT_STREQ(how, "held by the fold");
  EXPECT_EQ(width_1s_later, 0.0f);
  EXPECT_EQ(run.fe->stats().acquisitions, 2u);
  EXPECT_FALSE(run.fe->stats().searching);
}

// Acquisitions by the fold of the lines are logged with other words and do not count here.
TEST(DecoderAir, NoiseAloneIsNeverAcquiredByPulses) { EXPECT_TRUE(pulse_acquisitions_in_noise(10.0).empty()); }

TEST(DecoderAir, AnotherStandardAfterAFade) {
  LogCapture log;
  AirChanges changes;
  changes.emitter_events = nlohmann::json::array(
      {{{"at_ms", 1000}, {"on", false}}, {{"at_ms", 2500}, {"standard", "PAL"}, {"on", true}}});
  AirVideo scene = clean(kNtsc, 20e6);
  // The scene starts as NTSC, but its colours are judged after the change to PAL, which has no
  // setup.
  scene.setup = false;
  AirRun run(scene, {}, 0, changes);
  FrameColours colours{&kPal};
  colours.run = &run;
  colours.after_s = 3.3;
  run.on_frame = [&](Frame const& f) {
    if (run.decoded_s() > 3.0) {
      EXPECT_EQ(f.height, 576);
    }
    colours(f);
  };
  run.play(3.6);
  const Decoder::Stats s = run.fe->stats();
  // The number of losses on the way is left open, while the log must name PAL exactly once.
  EXPECT_GE(s.losses, 1u);
  EXPECT_STREQ(s.std, "PAL");
  EXPECT_EQ(log.with("-> PAL").size(), 1u);
  EXPECT_GE(colours.checked, 5u);
  EXPECT_LE(colours.worst, 12.0);
}

TEST(DecoderAir, ProgressiveFieldsAreRelearnt) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    AirVideo scene = clean(*std, 20e6);
    scene.content = "flat";
    AirChanges changes;
    changes.emitter_keys = {{"rgb", {0, 0, 0}}, {"interlaced", false}, {"mark_lines", {100}}};
    SCOPED_TRACE(std->name);
    // Debug lines are captured too, for the message counted below.
    LogCapture log(true);
    AirRun run(scene, {}, kPictureSmooth, changes);
    std::vector<int> rows;
    run.on_frame = [&](Frame const& f) {
      if (f.row_to >= f.height) rows.push_back(brightest_row(f));
    };
    run.play(0.5);
    const uint64_t fields_at = run.fe->stats().fields;
    rows.clear();
    // This plays on to 1.0 s, so the counts and rows after the clearing cover half a second, hence
    // the division by 0.5.
    run.play(1.0);
    const Decoder::Stats s = run.fe->stats();
    EXPECT_EQ(s.acquisitions, 1u);
    EXPECT_EQ(s.losses, 0u);
    const double rate = double(s.fields - fields_at) / 0.5;
    // Progressive fields have whole numbers of lines: 15625 / 312 gives 50.08 Hz for PAL and 15734
    // / 262 gives 60.05 Hz for NTSC.
    const double want = std == &kPal ? 50.08 : 60.05;
    EXPECT_NEAR(rate, want, 0.02 * want);
    EXPECT_LE(log.with("video: the fields' rhythm is forgotten").size(), 1u);
    ASSERT_FALSE(rows.empty());
    // Without the half line between fields the marked line lies at the same height each time; a
    // row that alternates would mean the fields are still drawn as interlaced.
    for (int r : rows) EXPECT_EQ(r, rows[0]);
  }
}

TEST(DecoderAir, DeviationStepKeepsTheLock) {
  const AirVideo scene = clean(kNtsc, 20e6);
  AirChanges changes;
  changes.emitter_events = nlohmann::json::array({{{"at_ms", 200}, {"deviation_mhz", 5.6 * 1.3}}});
  AirRun run(scene, {}, 0, changes);
  FrameColours colours{&kNtsc};
  colours.run = &run;
  // The step comes at 0.2 s and the colours are judged from 0.7 s, so the decoder has half a
  // second to settle on the new levels.
  colours.after_s = 0.7;
  run.on_frame = [&](Frame const& f) { colours(f); };
  run.play(0.85);
  EXPECT_EQ(run.fe->stats().losses, 0u);
  EXPECT_GE(colours.checked, 3u);
  EXPECT_LE(colours.worst, 12.0);
}

TEST(DecoderAir, AnInvertedSignalIsReacquiredTheOtherWayUp) {
  const AirVideo scene = clean(kPal, 20e6);
  LogCapture log;
  AirChanges changes;
  changes.emitter_events = nlohmann::json::array({{{"at_ms", 200}, {"polarity", -1}}});
  AirRun run(scene, {}, 0, changes);
  FrameColours colours{&kPal};
  colours.run = &run;
  colours.after_s = 1.2;
  double lost_at = -1;
  run.on_frame = [&](Frame const& f) { colours(f); };
  run.play(1.35, [&] {
    if (lost_at < 0 && run.fe->stats().losses > 0) lost_at = run.seconds();
  });
  const auto lost = log.with("video: lost lock (upside down: the signal scores");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_GT(lost_at, 0.2);
  // The loss has to come within 0.3 s of the flip, with 10 ms of slack.
  EXPECT_LE(lost_at, 0.5 + 0.01);
  const auto acquired = log.with("video: acquired, sync high end");
  EXPECT_EQ(acquired.size(), 1u);
  EXPECT_EQ(run.fe->stats().sign, -1.0f);
  EXPECT_GE(colours.checked, 2u);
  EXPECT_LE(colours.worst, 12.0);
}

TEST(DecoderAir, AShortFadeIsHeldThrough) {
  const AirVideo scene = clean(kPal, 20e6);
  AirChanges changes;
  changes.emitter_events = nlohmann::json::array({{{"at_ms", 500}, {"on", false}}, {{"at_ms", 700}, {"on", true}}});
  AirRun run(scene, {}, 0, changes);
  FrameColours colours{&kPal};
  colours.run = &run;
  colours.after_s = 1.2;
  run.on_frame = [&](Frame const& f) { colours(f); };
  double released = -1;
  run.play(1.3, [&] {
    // Banks before the signal's return are passed over, since the decoder is not holding before
    // the fade either and would appear released at once.
    if (run.seconds() > 0.7 && released < 0 && !run.fe->stats().holding) released = run.seconds();
  });
  EXPECT_EQ(run.fe->stats().losses, 0u);
  EXPECT_GT(released, 0);
  EXPECT_LE(released, 1.0);
  EXPECT_GE(colours.checked, 2u);
  EXPECT_LE(colours.worst, 12.0);
}

// A signal so weak that fewer than half of the lines find their hsync:
// 0 dB carrier-to-noise in 20 MHz (seed 11), found by stepping down from
// 6 dB in 1 dB steps to the first where the lock falls below 0.5.
TEST(DecoderAir, AWeakSignalIsHeldByTheFold) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    SCOPED_TRACE(std->name);
    AirVideo scene = clean(*std, 20e6);
    scene.cnr_db = 0;
    AirRun run(scene);
    int banks = 0, held = 0;
    double lock = 1;
    run.play(10.0, [&] {
      const Decoder::Stats s = run.fe->stats();
      // The first half second, with the acquisition in it, is left out of the statistics.
      if (run.seconds() < 0.5) return;
      ++banks;
      held += s.holding;
      lock = std::min(lock, double(s.lock));
    });
    const Decoder::Stats s = run.fe->stats();
    EXPECT_GT(held, banks / 2);
    EXPECT_GE(s.holds, 1u);
    EXPECT_EQ(s.losses, 0u);
    EXPECT_LT(lock, 0.5);
    EXPECT_GE(s.filter_width_mhz, 7.0f);
    EXPECT_LE(s.filter_width_mhz, 12.0f);
    // The bars' brightness still falls from white to blue.
    const sim::Picture p = run.recorder.last_picture();
    ASSERT_FALSE(p.empty());
    double prev = 1e9;
    // At this noise the order of brightness is checked instead of exact colours. The eighth bar,
    // black, is left out, and the huge start value lets the first bar pass.
    for (int bar = 0; bar < 7; ++bar) {
      const auto m = run.recorder.mean_rgb(90 * bar + 20, p.height / 4, 90 * bar + 70, 3 * p.height / 4);
      const double luma = 0.299 * m[0] + 0.587 * m[1] + 0.114 * m[2];
      EXPECT_LT(luma, prev) << "bar " << bar;
      prev = luma;
    }
  }
}

}  // namespace
}  // namespace zk::test
