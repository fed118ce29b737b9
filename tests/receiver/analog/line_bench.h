#pragma once
// The "line bench": the decoder's picture stages driven line by line from
// demodulated samples, with the hsyncs found as the decoder finds them, so
// that the colour path can be measured without the decoder core.  Also the
// synthetic air's FM video, demodulated through the front end.

#include "receiver/analog/colour.h"
#include "receiver/analog/line_drawer.h"
#include "receiver/analog/line_separator.h"
#include "receiver/analog/picture_filters.h"
#include "receiver/analog/sync_levels.h"
#include "receiver/analog/types.h"
#include "sim/air/frame_recorder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk::test {

// One scene of FM video on the synthetic air.
struct AirVideo {
  VideoStd const* std = &kNtsc;
  double rate = 40e6;            // 40 MS/s: carrier 5 MHz up, DC blocker on; 20 MS/s: 1 MHz, off
  std::string content = "bars75";
  bool colour = true;
  int polarity = 1;              // -1: inverted, sync at the high-frequency end
  double subcarrier_deg = 0;
  double subcarrier_offset_hz = 0;
  double chroma_deg = 0;
  double multiburst_mhz = 0;
  double cnr_db = 30;            // in 20 MHz; above 200: clean
  double carrier_off_mhz = 0;    // carrier away from the tuned frequency
  uint64_t seed = 11;
  int dc_blocker = -1;           // -1: as the rate says; 0 off; 1 on
  bool setup = true;             // NTSC black at 7.5 IRE

  double shift_hz() const { return rate >= 40e6 ? 5e6 : 1e6; }
  double out_rate() const { return rate >= 40e6 ? rate / 2 : rate; }
};

// The synthetic-air scene of a test video: one "fm_video" emitter, its sync
// tip 2.8 MHz below and peak white 2.8 MHz above the carrier, in input noise
// at the scene's carrier-to-noise ratio, through the adapter model.
struct AirScene {
  nlohmann::json scene;     // "emitters" holds the one emitter
  double centre_hz = 0;     // the window's centre
  double blank_mhz = 0;     // the emitter's "mhz": the blanking level's frequency
};
AirScene air_scene(AirVideo const& s, double level_db);

// Demodulated samples (MHz, at the front end's output rate) of `seconds` of
// the scene; `filter_mhz` > 0 forces a channel filter of that width.
std::vector<float> demodulate(AirVideo const& scene, double seconds, float filter_mhz = 0);

class LineBench {
 public:
  static constexpr int kWidth = 720;

  LineBench(double rate, VideoStd const& std, bool comb, float sign,
            ChannelFilter::Shape filter = {});

  void run(std::vector<float> const& mhz);

  // The picture as the frame sink gets it (rows by hsync count since the
  // vertical interval).
  sim::FrameRecorder recorder;
  int rows() const { return rows_; }

  std::optional<LevelPair> surveyed;
  int lines_with_burst = 0;
  int colour_after = -1;  // lines with a valid burst when colour came on
  bool colour = false;    // the lock's killer state at the end
  float sign;

 private:
  void hsync(int64_t start);
  void close_line(double start, int64_t row);

  double rate_;
  VideoStd const& std_;
  bool comb_;
  int rows_;
  FilterColour colour_filter_;
  PictureFilters filters_;
  SyncLevels levels_;
  LineSeparator separator_;
  LineDrawer drawer_;
  BurstLock lock_;
  SampleRings rings_;
  std::vector<uint32_t> picture_;
  int64_t prev_start_ = -1;
  int64_t row_ = -1;
};

// The expected decoded colour of a 75 % bar (R', G', B' each 0 or 0.75).
struct Rgb {
  double r, g, b;
};
Rgb expected_bar(VideoStd const& std, int bar, bool setup = true);
// 75 % bars in order: white, yellow, cyan, green, magenta, red, blue, black.
std::array<double, 3> bar_rgb(int bar);

}  // namespace zk::test
