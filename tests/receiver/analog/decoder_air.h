#pragma once
// The whole decoder on the synthetic air: a scene of FM video rendered to
// 12-bit counts and fed through FrontEnd::feed bank by bank.

#include "receiver/analog/front_end.h"
#include "sim/air/frame_recorder.h"
#include "tests/receiver/analog/line_bench.h"

#include <nlohmann/json.hpp>

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zk::test {

// What happens to the air besides the scene's own content.
struct AirChanges {
  nlohmann::json emitter_events = nlohmann::json::array();  // {"at_ms", key: value}
  nlohmann::json emitter_keys = nlohmann::json::object();   // extra emitter keys
  bool no_emitter = false;                                  // noise only
  double level_db = -12;
  double carrier_step_mhz = 0;  // the carrier moves by this much ...
  double carrier_step_ms = 0;   // ... from this time on
};

// The scene's counts as complex samples, bank by bank.
class AirIq {
 public:
  AirIq(AirVideo const& scene, AirChanges const& changes = {});
  ~AirIq();
  // The next bank of 8192 samples.
  std::vector<std::complex<float>> const& bank();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A front end on the scene, its frames recorded; `each_bank` runs after
// every bank (for checks over time).
struct AirRun {
  explicit AirRun(AirVideo const& scene, DecoderOpts opts = {}, PictureOpts picture = 0,
                  AirChanges const& changes = {});
  // Feeds banks until `seconds` of stream have passed.
  void play(double seconds, std::function<void()> const& each_bank = {});
  // Input samples dropped once, at a stream time (the receiver slipped).
  void drop(double at_s, size_t samples) {
    drop_at = size_t(at_s * scene.rate);
    drop_n = samples;
  }
  // Stream seconds at the decoder's position.
  double decoded_s() const { return double(fe->decoder->samples()) / fe->out_rate; }
  double seconds() const { return double(banks) * 8192 / scene.rate; }

  AirVideo scene;
  AirIq air;
  sim::FrameRecorder recorder;
  std::function<void(Frame const&)> on_frame;  // every sink call, after the recorder
  std::unique_ptr<FrontEnd> fe;
  uint64_t banks = 0;
  uint64_t complete = 0;  // complete frames seen
  size_t fed = 0;
  size_t drop_at = 0, drop_n = 0;
};

// A clean scene: no noise.  NTSC at 40 MS/s runs without the chip's DC
// blocker, whose ringing at 5 MHz from DC falls on the NTSC burst.
AirVideo clean_scene(VideoStd const& std, double rate);

// The "video: acquired, sync" lines of seconds of 30 dB noise alone (PAL
// settings, 20 MS/s): pulse scoring must never take noise for a grid.
std::vector<std::string> pulse_acquisitions_in_noise(double seconds);

// Checks every complete frame after the second (and after `after_s` of
// decoded stream): colours within 12 of the model.
struct FrameColours {
  VideoStd const* std;
  AirRun* run = nullptr;
  double after_s = 0;
  uint64_t seen = 0;
  uint64_t checked = 0;
  double worst = 0;
  void operator()(Frame const& f);
};

// Largest difference of a picture's bars from the model (R, G, B of each
// bar's mean over columns 90k + 20 .. 90k + 70 and the middle half of the rows).
double bar_error(sim::Picture const& p, VideoStd const& std, bool setup = true);
double bar_error(Frame const& f, VideoStd const& std, bool setup = true);
// The row of the highest mean luma.
int brightest_row(Frame const& f);
double row_luma(Frame const& f, int row);

// Log lines at info level and above (debug too when asked) while alive.
class LogCapture {
 public:
  explicit LogCapture(bool debug = false);
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines that contain `part`.
  std::vector<std::string> with(std::string const& part) const;
};

}  // namespace zk::test
