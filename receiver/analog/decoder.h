#pragma once
// The analog video decoder of one channel: demodulated FM video in, line
// grid, fields and RGBA frames out through the frame sink.

#include "receiver/analog/colour.h"
#include "receiver/analog/sync_levels.h"
#include "receiver/analog/types.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace zk {

// Noise on the sync tip and back porch of the recent lines.
struct SyncNoise {
  static constexpr int32_t kSize = 256;
  std::array<float, kSize> values{};
  int32_t count = 0;
  int32_t pos = 0;

  void record(float value);
  // Median of the last min(count, last) values; 0 when there are none.
  float median(int32_t last) const;
};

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

  Decoder(double rate, std::function<void(Frame const&)> sink, DecoderOpts const& opts,
          std::atomic<PictureOpts> const& picture);

  void push_block(float const* mhz, size_t n, double t);
  Stats stats() const;
  void set_std(VideoStd const& std);

  // (blank - tip) / sqrt(median noise) once the levels are settled and the
  // noise ring holds enough values; 0 otherwise.
  float sync_snr() const;

  bool is_searching() const { return searching_; }
  SyncLevels const& levels() const { return levels_; }
  SyncNoise const& noise() const { return noise_; }
  float sync_depth_mhz() const { return sync_depth_mhz_; }
  VideoStd const& standard() const { return *standard_; }
  FilterColour& colour_filter() { return colour_filter_; }
  BurstLock const& burst_lock() const { return burst_lock_; }

 private:
  double rate_;
  std::function<void(Frame const&)> sink_;
  DecoderOpts opts_;
  std::atomic<PictureOpts> const* picture_;
  PictureOpts picture_now_ = 0;
  VideoStd const* standard_ = &kNtsc;
  SyncLevels levels_;
  SampleRings rings_;
  FilterColour colour_filter_;
  BurstLock burst_lock_;
  SyncNoise noise_;
  uint64_t samples_ = 0;
  uint64_t block_end_ = 0;
  double block_time_ = 0;
  bool searching_ = true;
  double line_len_ = 0;
  float sync_depth_mhz_ = 0;
};

}  // namespace zk
