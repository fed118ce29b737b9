#pragma once
// The analog video decoder of one channel: demodulated FM video in, line
// grid, fields and RGBA frames out through the frame sink.
//
// Searching, it fills an acquisition buffer and scores the pulses in it
// (both sync signs), or folds the lines when the pulses drown in noise;
// tracking, it follows the line grid with a flywheel and a slow PLL on the
// hsyncs, re-phases when the hsyncs settle elsewhere, holds the grid by the
// fold when they fade, finds the fields, and draws each line into its field.

#include "receiver/analog/colour.h"
#include "receiver/analog/deinterlace.h"
#include "receiver/analog/fields.h"
#include "receiver/analog/line_drawer.h"
#include "receiver/analog/line_hold.h"
#include "receiver/analog/line_info.h"
#include "receiver/analog/line_separator.h"
#include "receiver/analog/picture_filters.h"
#include "receiver/analog/pulses.h"
#include "receiver/analog/sync_levels.h"
#include "receiver/log_cap.h"
#include "receiver/analog/sync_noise.h"
#include "receiver/analog/types.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zk {

class Decoder {
 public:
  struct Stats {
    bool searching = false;
    float sign = 0;
    float tip_mhz = 0, blank_mhz = 0;
    uint64_t lines = 0, lines_with_hsync = 0;
    uint64_t fields = 0, frames = 0;
    uint64_t acquisitions = 0, losses = 0, rephases = 0;
    uint64_t level_jumps = 0;
    uint64_t fields_coasted = 0, fields_put_right = 0;
    double line_us = 0;
    float lock = 0;
    bool colour = false;
    float burst_error = 0;
    char const* std = "?";
    double field_rate = 0;
    double line_start = 0;
    double field_start = 0;
    int32_t field = 0;
    bool holding = false;
    uint64_t holds = 0;
    float sync_snr = 0;
    float sync_depth_mhz = 0;
    float filter_width_mhz = 0;
    uint64_t filter_changes = 0;
  };

  static constexpr size_t kChunk = 512;
  static constexpr size_t kRecent = 1024;

  Decoder(double rate, std::function<void(Frame const&)> sink, DecoderOpts const& opts,
          std::atomic<PictureOpts> const& picture);

  void push_block(float const* mhz, size_t n, double t);
  Stats stats() const;
  void set_std(VideoStd const& std);

  // (blank - tip) / sqrt(median noise) once the levels are settled and the
  // noise ring holds enough values; 0 otherwise.
  float sync_snr() const;

  bool is_searching() const { return searching; }
  SyncLevels const& levels() const { return levels_; }
  SyncNoise const& noise() const { return noise_; }
  float sync_depth_mhz() const { return sync_depth_mhz_; }
  VideoStd const& standard() const { return *standard_; }
  FilterColour& colour_filter() { return colour_filter_; }
  BurstLock const& burst_lock() const { return burst_lock_; }
  LineHold const& line_hold() const { return hold_; }
  LineHold& line_hold() { return hold_; }
  SampleRings const& rings() const { return rings_; }
  FieldRhythm const& rhythm() const { return rhythm_; }
  FieldStart current_field() const { return field_; }
  double line_len() const { return line_len_; }
  uint64_t samples() const { return samples_; }

  // PAL when the line is at least as near 64 us as 63.5556 us.
  static VideoStd const& standard_of_line(double line_us);

  // The steps of tracking, in the order they call each other.  Public so
  // that their edges can be driven one by one.
  void track(float x);
  void acquire();
  void acquired_by_fold(FoldLock const& lock);
  void on_hsync(double start, double width);
  void end_line(double next_start, bool hsync);
  void render_line(double start, bool hsync, std::optional<LevelPair> const& levels);
  void close_line(double next_start, bool levels_seen);
  double held_line(double next_start, bool vsync_like);
  void check_lost();
  void reset();
  void start_field(FieldStart fs);
  void put_part(int rows);
  void refresh_switches();
  // A row of the current field was drawn: stamp its time, hand on a part.
  void row_drawn(int64_t row);

  // Tracking state that the edges are about.
  bool searching = true;
  double line_start = -1;
  int32_t missed = 0;
  int32_t off_grid_run = 0;
  double last_off_grid = -1;
  double mean_width = 0;
  uint64_t generation = 0;
  uint64_t lines = 0, lines_with_hsync = 0;
  uint64_t acquisitions = 0, losses = 0, rephases = 0;
  uint64_t fields = 0, frames = 0;
  uint64_t fields_coasted = 0, fields_put_right = 0;
  bool comb_in_use = false;
  bool low_latency = false;
  int32_t rows_out = 0;
  std::array<bool, 2> field_done{};
  std::optional<FieldStart> pending;

 private:
  void comb_line(LineInfo const& info, bool in_picture, bool hsync);
  void notch_line(LineInfo& info, bool hsync);
  LineColour judge(Burst const& burst, bool hsync);
  double row_time() const;
  // Re-filters the rest of the chunk around a change of the picture filters.
  template <typename Change>
  void filters_change(Change const& change);
  void rephase(double c);
  void flywheel_limit();
  int64_t field_line() const;
  bool holding() const { return opts_.hold && hold_.holding; }
  void push_recent(bool hsync);
  uint32_t* field_row(int32_t parity, int64_t row);

  double rate_;
  std::function<void(Frame const&)> sink_;
  DecoderOpts opts_;
  std::atomic<PictureOpts> const* picture_;
  PictureOpts picture_now_ = 0;
  VideoStd const* standard_ = nullptr;
  SyncLevels levels_;
  SampleRings rings_;
  FilterColour colour_filter_;
  BurstLock burst_lock_;
  LineSeparator separator_;
  LineDrawer drawer_;
  PictureFilters filters_;
  PictureFilters snapshot_;
  uint64_t snapshot_at_ = 0;
  std::vector<float> acq_;
  size_t acq_fill_ = 0;
  uint64_t acq_first_ = 0;
  UpsideDown upside_;
  FieldRhythm rhythm_;
  VertSync vsync_;
  SyncNoise noise_;
  std::vector<float> sync_ring_;
  LineHold hold_;
  std::array<std::vector<uint32_t>, 2> field_buf_;
  std::vector<uint32_t> frame_;
  Deinterlacer deinterlacer_;
  std::vector<double> line_times_;

  uint64_t samples_ = 0;
  float const* chunk_ = nullptr;
  uint64_t chunk_start_ = 0;
  uint64_t chunk_end_ = 0;
  uint64_t block_end_ = 0;
  double block_time_ = 0;
  double line_len_ = 0;
  bool in_pulse_ = false;
  bool broad_ = false;
  uint64_t pulse_start_ = 0;
  uint64_t sync_samples_ = 0;
  bool broad_seen_ = false;
  double broad_start_ = 0;
  int64_t line_index_ = 0;
  bool prev_vsync_line_ = false;
  FieldStart field_;
  std::array<uint8_t, kRecent> recent_{};
  size_t recent_pos_ = 0, recent_count_ = 0, recent_sum_ = 0;
  double limit_start_ = -2, limit_len_ = -1;
  uint64_t limit_ = 0;
  bool have_limit_ = false;
  float snr32_ = 0;
  float sync_depth_mhz_ = 0;
  // A decoder that falls behind meets these at every dropped block: each
  // kind writes at most ten lines a second of signal to the log.
  LogCap rephase_log_{"video: re-phased the line grid"};
  LogCap lost_log_{"video: lost lock"};
  LogCap acquired_log_{"video: acquired"};
  double signal_s() const { return double(samples_) / rate_; }
};

}  // namespace zk
