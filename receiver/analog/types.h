#pragma once
// Records shared by the stages of the analog video decoder and its callers.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk {

// One analog standard.  The decoder keeps a pointer to kNtsc or kPal and
// tells them apart by that pointer.
struct VideoStd {
  double line_us;           // line period, us
  int32_t lines_per_field;  // whole lines of a field
  double fsc_hz;            // colour subcarrier, Hz
  double active_start_us;   // start of the active picture after the line start, us
  double active_us;         // length of the active picture, us
  int32_t first_visible;    // first field line that is drawn, from the field start
  int32_t visible;          // number of field lines drawn
  char const* name;

  // A field is lines_per_field + 0.5 lines long.
  double field_rate_hz() const { return 1e6 / ((lines_per_field + 0.5) * line_us); }
};

inline constexpr VideoStd kNtsc{63.5556, 262, 3579545.4545454546, 8.547037037037036,
                                54.10333333333334, 18, 242, "NTSC"};
inline constexpr VideoStd kPal{64.0, 312, 4433618.75, 9.287777777777778,
                               54.10333333333334, 22, 288, "PAL"};

// Fixed at construction; both callers pass the defaults.
struct DecoderOpts {
  uint32_t width = 720;
  bool per_field = true;
  uint32_t standard = 0;  // 0 automatic, 1 NTSC, 2 PAL
  bool fixed_polarity = false;
  bool colour = true;
  bool watch_levels = true;
  bool field_rhythm = true;
  bool hold = true;
  bool hold_limit = true;
  double hold_s = 5.0;
  bool channel_filter = true;
  bool colour_follows_filter = true;
  bool channel_filter_option = false;
};

// The picture switches: one byte, changed by the application at any time and
// re-read by the decoder at the end of every line.
using PictureOpts = uint8_t;
inline constexpr PictureOpts kPictureComb = 1;         // bit 0: comb filter
inline constexpr PictureOpts kPictureSmooth = 2;       // bit 1: smooth lines
inline constexpr PictureOpts kPictureLowLatency = 4;   // bit 2: rows handed on in parts

// A decoded picture handed to the frame sink; valid only during the call.
// Pixels are 32-bit words with the bytes R, G, B, A in memory order.
struct Frame {
  const uint32_t* rgba = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t row_from = 0;  // first row that is new in this call
  int32_t row_to = 0;    // one past the last new row; complete when >= height
  double t_first = 0;    // stream time of the first new row, s (0: unknown)
  double t_last = 0;     // stream time of the last new row, s
};

// Sync tip and blanking level in the signed scale (sample x sync sign), MHz.
struct LevelPair {
  float tip = 0;
  float blank = 0;
};

// The decoder's sample rings: sample count n lives at index n mod kRingSize.
// Readers take only samples before `now` and no more than 8191 behind it.
struct SampleRings {
  static constexpr size_t kRingSize = 16384;
  static constexpr int64_t kMaxAge = 8191;

  int64_t now = 0;      // tracking position at the last line event
  int64_t written = 0;  // samples written so far
  std::vector<float> composite = std::vector<float>(kRingSize, 0.0f);
  std::vector<std::complex<float>> chroma = std::vector<std::complex<float>>(kRingSize);

  static size_t index(int64_t n) { return static_cast<size_t>(n) & (kRingSize - 1); }
};

}  // namespace zk
