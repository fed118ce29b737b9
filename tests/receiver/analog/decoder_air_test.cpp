// The whole decoder on the synthetic air's FM video, through FrontEnd::feed.
#include "tests/receiver/analog/decoder_air.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zk::test {
namespace {

AirVideo clean(VideoStd const& std, double rate) { return clean_scene(std, rate); }

std::string name_of(AirVideo const& s, PictureOpts pic = 0) {
  std::ostringstream o;
  o << s.std->name << " " << s.rate / 1e6 << " MS/s";
  if (pic & kPictureComb) o << " comb";
  if (pic & kPictureSmooth) o << " smooth";
  return o.str();
}

struct Scanned {
  float tip = 0, blank = 0, score = 0;
  double line_us = 0;
  std::string end, std;
};

// "video: acquired, sync low end, tip -2.80 blank -1.20 MHz, line 63.550 us -> NTSC, score 0.99"
bool parse_acquired(std::string const& line, Scanned& out) {
  char end[8] = {}, std[8] = {};
  // The line counts as parsed only if all six fields were read. On failure the numbers in out may
  // already be partly overwritten, while its strings are unchanged. The widths of 7 leave room for
  // the terminators in the 8-byte buffers.
  if (std::sscanf(line.c_str(),
                  "video: acquired, sync %7s end, tip %f blank %f MHz, line %lf us -> %7[A-Z], score %f",
                  end, &out.tip, &out.blank, &out.line_us, std, &out.score) != 6)
    return false;
  out.end = end;
  out.std = std;
  return true;
}

TEST(DecoderAir, CleanBarsLockAndKeepTheirColours) {
  // Each standard at each rate, the two drawing paths taking turns.
  struct Case {
    VideoStd const* std;
    double rate;
    PictureOpts pic;
  } const cases[] = {{&kNtsc, 40e6, kPictureComb | kPictureSmooth},
                     {&kNtsc, 20e6, 0},
                     {&kPal, 40e6, 0},
                     {&kPal, 20e6, kPictureComb | kPictureSmooth}};
  for (auto const& c : cases) {
    VideoStd const* std = c.std;
    const double rate = c.rate;
    const PictureOpts pic = c.pic;
    {
      {
        const AirVideo scene = clean(*std, rate);
        SCOPED_TRACE(name_of(scene, pic));
        LogCapture log;
        AirRun run(scene, {}, pic);
        FrameColours colours{std};
        colours.run = &run;
        double first_frame_s = -1;
        run.on_frame = [&](Frame const& f) {
          EXPECT_EQ(f.width, 720);
          EXPECT_EQ(f.height, 2 * std->visible);
          if (f.row_to >= f.height && first_frame_s < 0) first_frame_s = run.decoded_s();
          colours(f);
        };
        // With the acquisition near 60 ms this leaves about 0.16 s, some 8 PAL fields.
        // FrameColours skips the first two frames, so the four checks demanded below leave a
        // margin for the field that was already under way.
        run.play(0.22);
        const auto acquired = log.with("video: acquired");
        ASSERT_EQ(acquired.size(), 1u);
        Scanned a;
        ASSERT_TRUE(parse_acquired(acquired[0], a)) << acquired[0];
        EXPECT_EQ(a.end, "low");
        EXPECT_EQ(a.std, std->name);
        // The 5.6 MHz from sync tip to white lie evenly about the carrier, so the tip is at -2.80.
        // NTSC sync is 40 of 140 IRE, or 1.60 MHz, which puts the blank at -1.20; PAL sync is 0.3
        // of 1 V, or 1.68 MHz, which puts it at -1.12.
        EXPECT_NEAR(a.tip, -2.80, 0.05);
        if (std == &kNtsc) {
          EXPECT_NEAR(a.blank, -1.20, 0.05);
          // Both values are whole numbers of samples at 20 MS/s: 1271 make 63.55 us and 1272 make
          // 63.60, on either side of the true 63.556. Comparing for equality works because the
          // text and the literals convert to the same doubles.
          EXPECT_TRUE(a.line_us == 63.55 || a.line_us == 63.6) << a.line_us;
        } else {
          // A PAL line is exactly 1280 samples here, so every line's sync
          // edges fall on the same few levels; the survey may take one of
          // them for the blank (see SurveyOfALineLockedPalSignal). The
          // line measurements put the level right within the first field.
          EXPECT_GT(a.blank, a.tip + 0.5f);
          EXPECT_LE(a.blank, -1.12 + 0.05);
          EXPECT_EQ(a.line_us, 64.0);
        }
        EXPECT_GT(a.score, 0.9f);
        EXPECT_GT(first_frame_s, 0);
        // After 60 ms of acquisition this leaves 70 ms, three and a half PAL fields, for the first
        // full picture.
        EXPECT_LE(first_frame_s, 0.130);
        const Decoder::Stats s = run.fe->stats();
        EXPECT_NEAR(s.tip_mhz, -2.80, 0.05);
        // The levels are read again at the end of the run, where PAL has to meet the close limit
        // too: by now the line measurements have corrected the survey's blank.
        EXPECT_NEAR(s.blank_mhz, std == &kPal ? -1.12 : -1.20, 0.05);
        EXPECT_NEAR(s.field_rate, std == &kPal ? 50.0 : 59.94, 0.005);
        EXPECT_EQ(s.acquisitions, 1u);
        EXPECT_EQ(s.losses + s.rephases + s.holds + s.level_jumps + s.fields_coasted +
                      s.fields_put_right,
                  0u);
        EXPECT_TRUE(s.colour);
        EXPECT_GE(s.lock, 0.96f);
        EXPECT_LE(s.lock, 0.98f);
        EXPECT_GE(colours.checked, 4u);
        EXPECT_LE(colours.worst, 12.0);
      }
    }
  }
}

// Counted in samples through the decoder itself: the acquisition comes with
// the sample after 60 ms of output, the line grid a few lines later, and the
// colour in the first or second field after it.
TEST(DecoderAir, AcquisitionLinesAndColourComeOnTime) {
  struct Case {
    VideoStd const* std;
    double rate;
    PictureOpts pic;
  } const cases[] = {{&kNtsc, 40e6, 0},
                     {&kNtsc, 20e6, kPictureComb},
                     {&kPal, 40e6, kPictureComb},
                     {&kPal, 20e6, 0}};
  for (auto const& c : cases) {
    const AirVideo scene = clean(*c.std, c.rate);
    SCOPED_TRACE(name_of(scene, c.pic));
    // The decoder gets demodulated frequencies directly, without a FrontEnd, so that its sample
    // counter can be compared with the positions of events in this vector.
    const std::vector<float> mhz = demodulate(scene, 0.12);
    const double rate = scene.out_rate();
    const double line = c.std->line_us * 1e-6 * rate;
    std::atomic<PictureOpts> picture{c.pic};
    Decoder d(rate, nullptr, DecoderOpts{}, picture);
    const uint64_t buffer = uint64_t(rate * 0.06);
    uint64_t acquired_at = 0, grid_at = 0, first_line_at = 0;
    // The largest value stands for "no colour seen". If colour never comes it stays, and the limit
    // of 2 below fails.
    uint64_t fields_at_colour = UINT64_MAX;
    // Blocks of 16 samples: every event is seen within 16 samples.
    for (size_t at = 0; at < mhz.size(); at += 16) {
      d.push_block(mhz.data() + at, std::min<size_t>(16, mhz.size() - at), 0);
      const Decoder::Stats s = d.stats();
      if (!s.searching && acquired_at == 0) acquired_at = d.samples();
      // The grid and the first line are looked for only after the acquisition, each noted at the
      // first block that shows it.
      if (acquired_at && s.line_start > 0 && grid_at == 0) grid_at = d.samples();
      if (acquired_at && s.lines > 0 && first_line_at == 0) first_line_at = d.samples();
      if (s.colour && fields_at_colour == UINT64_MAX) fields_at_colour = s.fields;
    }
    ASSERT_GT(acquired_at, 0u);
    EXPECT_GT(acquired_at, buffer);
    EXPECT_LE(acquired_at, buffer + 16);
    // The first hsync starts the grid; 60 ms of PAL end exactly at a vertical
    // interval, whose 7.5 lines carry no hsync.
    ASSERT_GT(grid_at, 0u);
    // Three PAL fields take exactly 60 ms, so the wait can be 7.5 lines plus the rest of a line.
    // Nine lines are 11520 samples in PAL.
    EXPECT_LE(double(grid_at - acquired_at), 9 * line);
    ASSERT_GT(first_line_at, 0u);
    // The first line is finished one line after the grid starts. The extra tenth, 128 samples in
    // PAL, easily covers the block size of 16.
    EXPECT_LE(double(first_line_at - grid_at), 1.1 * line);
    // Field starts counted since acquisition: 1 during the first field, 2
    // during the second.
    EXPECT_LE(fields_at_colour, 2u);
    EXPECT_EQ(d.stats().acquisitions, 1u);
  }
}

TEST(DecoderAir, SubcarrierVariations) {
  struct Case {
    VideoStd const* std;
    double rate;
    PictureOpts pic;
    double subcarrier_deg, offset_hz, chroma_deg;
    bool colour;
  } const cases[] = {
      {&kNtsc, 20e6, 0, 90, 50, 0, true},                      // ROT
      {&kPal, 40e6, kPictureComb, 90, 50, 0, true},            // ROT
      {&kPal, 20e6, 0, 0, 0, 10, true},                        // DP: cancelled by PAL
      {&kPal, 20e6, kPictureComb, 0, 0, 10, true},
      {&kNtsc, 20e6, kPictureComb, 0, 0, 0, false},            // BW
      {&kPal, 40e6, 0, 0, 0, 0, false},
  };
  for (auto const& c : cases) {
    AirVideo scene = clean(*c.std, c.rate);
    scene.subcarrier_deg = c.subcarrier_deg;
    scene.subcarrier_offset_hz = c.offset_hz;
    // Averaging two PAL lines turns a phase error of 10 degrees into a loss of saturation, 1 - cos
    // 10 or about 1.5 percent, well inside the colour limit of 12.
    scene.chroma_deg = c.chroma_deg;
    scene.colour = c.colour;
    SCOPED_TRACE(name_of(scene, c.pic) + (c.colour ? "" : " BW"));
    AirRun run(scene, {}, c.pic);
    FrameColours colours{c.std};
    colours.run = &run;
    double grey = 0;
    run.on_frame = [&](Frame const& f) {
      if (f.row_to < f.height) return;
      // This also runs for the black and white cases, where the difference from coloured bars
      // means nothing and is not read; those are judged by grey.
      colours(f);
      for (int y = f.height / 4; y < 3 * f.height / 4; y += 7)
        for (int x = 0; x < f.width; x += 3) {
          uint8_t const* b = reinterpret_cast<uint8_t const*>(&f.rgba[size_t(y) * size_t(f.width) + size_t(x)]);
          // The spread between a pixel's largest and smallest channel is 0 for pure grey; 100,
          // 101, 102 gives 2, the most that is allowed. A sparse grid over the middle half of the
          // rows is enough to find leftover colour.
          grey = std::max(grey, double(std::max({b[0], b[1], b[2]}) - std::min({b[0], b[1], b[2]})));
        }
    };
    run.play(0.2);
    EXPECT_EQ(run.fe->stats().colour, c.colour);
    if (c.colour) {
      EXPECT_GE(colours.checked, 3u);
      EXPECT_LE(colours.worst, 12.0);
    } else {
      EXPECT_LE(grey, 2.0);
    }
  }
}

// One 75 % white line in each field, at the same height: where the decoder
// puts it says how it numbers the fields' lines.  The synthetic air numbers
// PAL frame lines from its equalising pulses, 315 lines after the count
// that begins with the broad pulses.
TEST(DecoderAir, MarkedLinesLandOnTheirRows) {
  struct Case {
    VideoStd const* std;
    std::vector<int> marks;  // frame lines of the air
    PictureOpts pic;
    bool per_field;
    std::vector<int> rows;   // the brightest rows, frame after frame (any start)
  } const cases[] = {
      {&kPal, {415, 102}, kPictureSmooth, true, {155, 154}},
      {&kNtsc, {100, 362}, kPictureSmooth, true, {157, 156}},
      {&kPal, {415, 102}, 0, true, {154}},
      {&kNtsc, {100, 362}, 0, true, {156}},
  };
  for (auto const& c : cases) {
    AirVideo scene = clean(*c.std, 20e6);
    scene.content = "flat";
    AirChanges changes;
    changes.emitter_keys = {{"rgb", {0, 0, 0}}, {"mark_lines", c.marks}};
    DecoderOpts opts;
    opts.per_field = c.per_field;
    SCOPED_TRACE(name_of(scene, c.pic));
    AirRun run(scene, opts, c.pic, changes);
    std::vector<int> brightest;
    std::vector<double> luma_next;
    run.on_frame = [&](Frame const& f) {
      if (f.row_to < f.height) return;
      brightest.push_back(brightest_row(f));
      // The row below the brightest shows whether the pair was doubled, since the upper row wins
      // when both are equal.
      luma_next.push_back(row_luma(f, brightest.back() + 1));
    };
    run.play(0.2);
    // This has to stop the test, because the next step reads the second entry.
    ASSERT_GE(brightest.size(), 6u);
    // From the second frame on, frames alternate between the rows.
    const size_t from = brightest[1] == c.rows[0] ? 1 : 2;
    for (size_t k = from; k < brightest.size(); ++k) {
      EXPECT_EQ(brightest[k], c.rows[(k - from) % c.rows.size()]) << "frame " << k;
      if (c.rows.size() == 1) {
        // Doubled: both rows of the pair hold the line.
        EXPECT_GT(luma_next[k], 100.0);
      }
    }
  }
}

// A 45 degree edge: smoothing follows it row by row, doubling repeats it.
TEST(DecoderAir, DiagonalEdgeWithAndWithoutSmoothing) {
  // Doubling makes every second pair of neighbouring rows identical, so about half of the pairs
  // agree. With smoothing the edge moves on from row to row, and hardly any do.
  struct Case {
    PictureOpts pic;
    double lo, hi;  // share of neighbouring rows whose edge columns agree
  } const cases[] = {{kPictureSmooth, 0.0, 0.05}, {0, 0.4, 0.6}};
  for (auto const& c : cases) {
    SCOPED_TRACE(int(c.pic));
    AirVideo scene = clean(kPal, 20e6);
    scene.content = "diagonal";
    // Without colour there is no subcarrier to disturb the luma near the edge.
    scene.colour = false;
    AirRun run(scene, {}, c.pic);
    double share = -1;
    run.on_frame = [&](Frame const& f) {
      if (f.row_to < f.height) return;
      std::vector<double> edge;
      for (int y = 40; y < f.height - 40; ++y) {
        // A row without a crossing keeps -1, and the pairs it belongs to are left out of the
        // share.
        double at = -1;
        for (int x = 1; x < f.width && at < 0; ++x) {
          auto luma = [&](int xx) {
            uint8_t const* b = reinterpret_cast<uint8_t const*>(&f.rgba[size_t(y) * size_t(f.width) + size_t(xx)]);
            return 0.299 * b[0] + 0.587 * b[1] + 0.114 * b[2];
          };
          // Halfway between the light and the dark side, left of the picture's margin.
          const double a = luma(x - 1), b = luma(x), mid = 95;
          // The crossing is placed between two columns by linear interpolation: luma 120 at x - 1
          // and 70 at x give x - 1 + 25 / 50. Equal values are excluded, as they would divide by
          // zero.
          if (x > 60 && (a - mid) * (b - mid) <= 0 && a != b) at = x - 1 + (a - mid) / (a - b);
        }
        edge.push_back(at);
      }
      int same = 0, pairs = 0;
      for (size_t k = 1; k < edge.size(); ++k) {
        if (edge[k] < 0 || edge[k - 1] < 0) continue;
        ++pairs;
        same += std::fabs(edge[k] - edge[k - 1]) <= 0.3;
      }
      // Frames with too few usable pairs do not change the result. If there are no others, share
      // stays at -1 and the first check after the run fails.
      if (pairs > 100) share = double(same) / pairs;
    };
    run.play(0.15);
    ASSERT_GE(share, 0.0);
    EXPECT_GE(share, c.lo);
    EXPECT_LE(share, c.hi);
  }
}

TEST(DecoderAir, WovenFramesPutTheUpperFieldFirst) {
  AirVideo scene = clean(kPal, 20e6);
  scene.content = "flat";
  AirChanges changes;
  changes.emitter_keys = {{"rgb", {0, 0, 0}}, {"mark_lines", {415}}};  // the line 100 of parity 0
  DecoderOpts opts;
  // Two fields are now woven into one frame, so a marked line appears in the rows of its own field
  // and no longer changes place between frames.
  opts.per_field = false;
  AirRun run(scene, opts, 0, changes);
  std::vector<int> rows;
  run.on_frame = [&](Frame const& f) {
    EXPECT_EQ(f.t_first, 0.0);
    rows.push_back(brightest_row(f));
  };
  run.play(0.25);
  ASSERT_GE(rows.size(), 3u);
  for (int r : rows) EXPECT_EQ(r, 155);
  AirChanges other = changes;
  other.emitter_keys["mark_lines"] = {102};  // line 412, parity 1
  AirRun run1(scene, opts, 0, other);
  // The second run's callback fills the same vector, so the rows of the first run have to go.
  rows.clear();
  run1.on_frame = [&](Frame const& f) { rows.push_back(brightest_row(f)); };
  run1.play(0.25);
  ASSERT_GE(rows.size(), 3u);
  for (int r : rows) EXPECT_EQ(r, 154);
}

TEST(DecoderAir, FiveBroadHalfLinesStillStartNtscFields) {
  AirVideo scene = clean(kNtsc, 20e6);
  AirChanges changes;
  // NTSC normally has six broad half lines in a vertical interval. With one fewer, the decoder
  // must still recognise each field's start and its parity.
  changes.emitter_keys = {{"broad_half_lines", 5}};
  AirRun run(scene, {}, 0, changes);
  std::vector<int32_t> parities;
  run.play(0.4, [&] {
    const int32_t p = run.fe->decoder->current_field().parity;
    // A value is added only when it differs from the last one, so the list's length counts the
    // changes of parity. Looking once a bank, every 0.41 ms, is far finer than a field of 16.7 ms.
    if (parities.empty() || parities.back() != p) parities.push_back(p);
  });
  const Decoder::Stats s = run.fe->stats();
  EXPECT_EQ(s.losses, 0u);
  // From the acquisition near 0.06 s to 0.4 s there are about 20.4 fields at 59.94 Hz.
  EXPECT_GE(s.fields, 20u);
  ASSERT_GE(parities.size(), 10u);
  for (size_t k = 2; k < parities.size(); ++k) EXPECT_NE(parities[k], parities[k - 1]);
}

TEST(DecoderAir, LowLatencyPartsAndTheirTimes) {
  AirVideo scene = clean(kPal, 20e6);
  AirIq air(scene);
  std::atomic<PictureOpts> picture{PictureOpts(kPictureLowLatency | kPictureSmooth | kPictureComb)};
  // Copying a Frame copies its pointer to the pixels, not the pixels themselves. The checks below
  // therefore read only the rows and times of the stored parts.
  std::vector<Frame> parts;
  DecoderOpts opts;
  FrontEnd fe(scene.rate, scene.shift_hz(), [&](Frame const& f) { parts.push_back(f); }, opts,
              picture.load());
  std::vector<float> mhz;
  uint64_t end = 0;
  for (int b = 0; b < 733; ++b) {  // 0.3 s
    auto const& iq = air.bank();
    fe.demod(iq.data(), iq.size(), mhz);
    // Each block's time is that of its last sample, counted in output samples from a base of 100
    // s. The demodulator's output size is used because it need not equal the size of the input
    // bank.
    end += mhz.size();
    fe.decode(mhz, 100 + double(end) / fe.out_rate);
  }
  ASSERT_GT(parts.size(), 10u);
  // Parts are passed over until one starts at row 0. From there each part must begin where the one
  // before it ended, and a finished picture must be followed by a part at row 0.
  int covered = -1;
  double last = 0;
  int whole = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    Frame const& f = parts[k];
    EXPECT_GT(f.t_first, 0.0);
    EXPECT_LE(f.t_first, f.t_last);
    // Parts must not overlap in time: each begins no earlier than the last one ended.
    EXPECT_GE(f.t_first, last);
    last = f.t_last;
    if (f.row_from == 0) covered = 0;
    if (covered < 0) continue;
    EXPECT_EQ(f.row_from, covered);
    // The last part of a picture takes whatever rows remain and may be shorter than 64.
    if (f.row_to < f.height) {
      EXPECT_GE(f.row_to - f.row_from, 64);
    }
    covered = f.row_to;
    if (covered == f.height) ++whole;
  }
  EXPECT_GE(whole, 5);
}

// The same demodulated samples in blocks of any size give the same pictures.
TEST(DecoderAir, BlockSizesDoNotMatter) {
  const AirVideo scene = clean(kNtsc, 20e6);
  const std::vector<float> mhz = demodulate(scene, 0.3);
  std::mt19937 random(5);
  std::vector<std::vector<size_t>> splits;
  for (size_t n : {size_t(1), size_t(7), size_t(512), size_t(513), size_t(4096)})
    splits.push_back({n});
  std::vector<size_t> mixed;
  // The engine has a fixed seed, so the random sizes from 1 to 9000 are the same in each run. The
  // list is used again from its start when the samples outlast it.
  for (int k = 0; k < 400; ++k) mixed.push_back(1 + random() % 9000);
  splits.push_back(mixed);
  std::vector<uint64_t> hashes;
  std::vector<Decoder::Stats> stats;
  for (auto const& split : splits) {
    uint64_t hash = 1469598103934665603ull;
    std::atomic<PictureOpts> picture{PictureOpts(kPictureComb | kPictureSmooth)};
    DecoderOpts opts;
    Decoder d(scene.out_rate(), [&](Frame const& f) {
      // Only the rows delivered by this call are hashed, in every fifth column. Multiplying after
      // each xor makes the hash depend on the order of the pixels, so the same rows delivered in
      // another order would show.
      for (int y = f.row_from; y < f.row_to; ++y)
        for (int x = 0; x < f.width; x += 5) hash = (hash ^ f.rgba[size_t(y) * size_t(f.width) + size_t(x)]) * 1099511628211ull;
    }, opts, picture);
    size_t at = 0, k = 0;
    while (at < mhz.size()) {
      // The last block is cut to what is left, so each split feeds exactly the same samples.
      const size_t n = std::min(split[k++ % split.size()], mhz.size() - at);
      d.push_block(mhz.data() + at, n, 0);
      at += n;
    }
    hashes.push_back(hash);
    stats.push_back(d.stats());
  }
  for (size_t k = 1; k < hashes.size(); ++k) {
    // The first split, with blocks of one sample, is the reference for the others. Line times are
    // compared for exact equality too, so no calculation may depend on where a block ends.
    EXPECT_EQ(hashes[k], hashes[0]) << k;
    EXPECT_EQ(stats[k].lines, stats[0].lines);
    EXPECT_EQ(stats[k].frames, stats[0].frames);
    EXPECT_EQ(stats[k].line_us, stats[0].line_us);
  }
  // Without this, a decoder that delivered no frames would pass with equal hashes.
  EXPECT_GT(stats[0].frames, 10u);
}

TEST(DecoderAir, SlippedSamplesRephaseTheGrid) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    const AirVideo scene = clean(*std, 20e6);
    SCOPED_TRACE(std->name);
    LogCapture log;
    AirRun run(scene);
    FrameColours colours{std};
    colours.run = &run;
    // Colours are judged from one PAL frame time, 40 ms, after 0.2 s. This leaves out the picture
    // damaged by the gap at 0.207 s.
    colours.after_s = 0.2 + 1.0 / 25;
    run.on_frame = [&](Frame const& f) { colours(f); };
    run.drop(0.2 + 0.007, 500);  // 25 us, mid-picture
    run.play(0.35);
    const auto rephased = log.with("video: re-phased the line grid by");
    ASSERT_EQ(rephased.size(), 1u);
    double us = 0;
    long long line = 0;
    int missed = 0;
    ASSERT_EQ(std::sscanf(rephased[0].c_str(),
                          "video: re-phased the line grid by %lf us at line %lld of the field, after %d lines without an hsync",
                          &us, &line, &missed),
              3)
        << rephased[0];
    // 500 samples at 20 MS/s are 25 us. The lines after the gap arrive earlier than the grid
    // expects, hence the negative sign.
    EXPECT_NEAR(us, -25.0, 0.3);
    // One missing hsync must not move the grid; at least four lines have to miss theirs first.
    EXPECT_GE(missed, 4);
    const Decoder::Stats s = run.fe->stats();
    EXPECT_EQ(s.rephases, 1u);
    EXPECT_EQ(s.losses, 0u);
    EXPECT_GE(colours.checked, 2u);
    EXPECT_LE(colours.worst, 12.0);
  }
}

TEST(DecoderAir, CarrierStepMovesTheLevels) {
  const AirVideo scene = clean(kPal, 20e6);
  LogCapture log(true);
  AirChanges changes;
  // Both levels move together, the tip from -2.80 to -1.80 and the blank from -1.12 to -0.12 MHz.
  // The sync depth stays at 1.68, so the decoder can follow the step without a new acquisition.
  changes.carrier_step_mhz = 1.0;
  changes.carrier_step_ms = 200;
  AirRun run(scene, {}, 0, changes);
  run.play(0.35);
  const Decoder::Stats s = run.fe->stats();
  EXPECT_EQ(s.level_jumps, 1u);
  EXPECT_EQ(s.losses, 0u);
  const auto moved = log.with("video: the levels moved by");
  ASSERT_EQ(moved.size(), 1u);
  double by = 0;
  ASSERT_EQ(std::sscanf(moved[0].c_str(), "video: the levels moved by %lf", &by), 1);
  EXPECT_NEAR(by, 1.0, 0.05);
}

// Short variants of the long program's robustness scenes, for the
// sanitizer run: nothing but the lock's course is checked.
TEST(DecoderAir, ShortRobustnessScenes) {
  struct Case {
    char const* name;
    nlohmann::json events;
    double seconds;
    uint64_t losses;
    float sign;
  } const cases[] = {
      {"flip", nlohmann::json::array({{{"at_ms", 120}, {"polarity", -1}}}), 0.5, 1, -1},
      {"fade", nlohmann::json::array({{{"at_ms", 150}, {"on", false}}, {{"at_ms", 350}, {"on", true}}}), 0.45, 0, 1},
      {"deviation", nlohmann::json::array({{{"at_ms", 150}, {"deviation_mhz", 5.6 * 1.3}}}), 0.3, 0, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    AirChanges changes;
    changes.emitter_events = c.events;
    // A temporary scene is enough here, because AirRun keeps its own copy.
    AirRun run(clean(kPal, 20e6), {}, kPictureComb, changes);
    run.play(c.seconds);
    const Decoder::Stats s = run.fe->stats();
    EXPECT_EQ(s.losses, c.losses);
    // The flipped signal has to be found again as well, within 0.38 s of the change.
    EXPECT_FALSE(s.searching);
    EXPECT_EQ(s.sign, c.sign);
  }
}

TEST(DecoderAir, OffTunedCarrierAndOverdrive) {
  struct Case {
    double off_mhz, level_db;
  } const cases[] = {{0.7, -12}, {0, 3}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.level_db);
    AirVideo scene = clean(kNtsc, 20e6);
    scene.carrier_off_mhz = c.off_mhz;
    AirChanges changes;
    changes.level_db = c.level_db;
    AirRun run(scene, {}, 0, changes);
    FrameColours colours{&kNtsc};
    colours.run = &run;
    run.on_frame = [&](Frame const& f) { colours(f); };
    run.play(0.25);
    const Decoder::Stats s = run.fe->stats();
    EXPECT_GE(s.lock, 0.9f);
    EXPECT_TRUE(s.colour);
    // The overdriven case is judged by its lock and colour detection alone. The off-tuned one must
    // show both levels moved by 0.7 MHz, to -2.1 and -0.5, with the colours unharmed.
    if (c.off_mhz != 0) {
      EXPECT_NEAR(s.tip_mhz, -2.8 + c.off_mhz, 0.05);
      EXPECT_NEAR(s.blank_mhz, -1.2 + c.off_mhz, 0.05);
      EXPECT_LE(colours.worst, 12.0);
    }
  }
}

TEST(DecoderAir, CombToggledEvery50ms) {
  const AirVideo scene = clean(kPal, 20e6);
  AirRun run(scene);
  FrameColours colours{&kPal};
  colours.run = &run;
  run.on_frame = [&](Frame const& f) { colours(f); };
  bool colour_always = true;
  double next_toggle = 0.05;
  run.play(0.5, [&] {
    if (run.seconds() >= next_toggle) {
      // The exclusive or changes the comb bit and leaves the other picture options as they are.
      // The decoder has to take up the new setting in the middle of the stream.
      run.fe->picture.store(run.fe->picture.load() ^ kPictureComb);
      next_toggle += 0.05;
    }
    // The first frames are left out because colour may need until the second field to be detected.
    // After that, a single bank without colour makes the flag false for good.
    if (run.fe->stats().frames > 2) colour_always &= run.fe->stats().colour;
  });
  EXPECT_TRUE(colour_always);
  EXPECT_GE(colours.checked, 15u);
  EXPECT_LE(colours.worst, 12.0);
}

TEST(DecoderAir, NoiseIsNotAcquiredByPulses) { EXPECT_TRUE(pulse_acquisitions_in_noise(0.3).empty()); }

TEST(DecoderAir, WeakSignalsAreAcquiredByTheFold) {
  struct Case {
    VideoStd const* std;
    double cnr_db;
  } const cases[] = {{&kNtsc, 1}, {&kPal, 1}};
  // Carrier-to-noise ratios (dB in 20 MHz, seed 11) found by stepping down in
  // 1 dB steps to the first where the decoder's pulse score (on its sync
  // path, smoothed) is 0.3 or less.
  for (auto const& c : cases) {
    AirVideo scene = clean(*c.std, 20e6);
    scene.setup = false;
    scene.cnr_db = c.cnr_db;
    SCOPED_TRACE(c.std->name);
    LogCapture log;
    AirRun run(scene);
    // This ends 20 ms after the 60 ms that the decoder gathers before it acquires, so the fold has
    // to succeed at or near its first try.
    run.play(0.08);
    const auto acquired = log.with("video: acquired by the fold of the lines");
    ASSERT_FALSE(acquired.empty());
    int parts = 0, of = 0;
    float tip = 0, blank = 0;
    double line_us = 0;
    char name[8] = {};
    ASSERT_EQ(std::sscanf(acquired[0].c_str(),
                          "video: acquired by the fold of the lines (%d of %d parts), tip %f blank %f MHz, line %lf us -> %7[A-Z]",
                          &parts, &of, &tip, &blank, &line_us, name),
              6)
        << acquired[0];
    // A majority of the eight parts has to agree.
    EXPECT_GE(parts, 5);
    EXPECT_EQ(of, 8);
    // The limit is a fiftieth of a sample at 20 MS/s, much finer than the whole-sample line times
    // accepted for the pulse survey.
    EXPECT_NEAR(line_us, c.std->line_us, 0.001);
    EXPECT_STREQ(name, c.std->name);
  }
}

// demod on one thread and decode on another, the blocks passing through a
// queue as the controller passes them: on a weak signal the channel filter
// is steered from the decode side and applied on the demod side.
TEST(DecoderAir, TwoThreadsSteerTheChannelFilter) {
  AirVideo scene = clean(kPal, 40e6);
  scene.cnr_db = 6;
  AirIq air(scene);
  FrontEnd fe(scene.rate, scene.shift_hz(), nullptr, DecoderOpts{}, kPictureComb);
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::vector<float>> queue;
  bool done = false;
  std::thread decode([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition includes done, so the thread also wakes when no more blocks will come. It
      // returns only once the queue is empty, so blocks still waiting at that point are decoded
      // first.
      ready.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      std::vector<float> block = std::move(queue.front());
      queue.pop_front();
      // The lock is released before decoding. Otherwise the demodulating thread would wait for
      // each block and the two sides would hardly overlap.
      lock.unlock();
      fe.decode(block, 0);
    }
  });
  // 0.6 s at 40 MS/s are 2929 whole banks.
  const int banks = int(0.6 * scene.rate / 8192);
  for (int b = 0; b < banks; ++b) {
    auto const& iq = air.bank();
    // A fresh vector for each bank, because its contents are moved into the queue.
    std::vector<float> block;
    fe.demod(iq.data(), iq.size(), block);
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(block));
    ready.notify_one();
  }
  {
    // done is set under the mutex. Set outside it, the change could fall between the other
    // thread's test of the condition and its wait, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ready.notify_one();
  }
  // Joining first means that all blocks are decoded and nothing changes the statistics while they
  // are read.
  decode.join();
  const Decoder::Stats s = fe.stats();
  EXPECT_GE(s.filter_changes, 1u);
  EXPECT_GE(s.filter_width_mhz, 8.0f);  // six times the sync depth, 7 to 13
  EXPECT_LE(s.filter_width_mhz, 12.0f);
  EXPECT_EQ(s.losses, 0u);
  EXPECT_FALSE(s.searching);
}

}  // namespace
}  // namespace zk::test
