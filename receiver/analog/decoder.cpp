// The decoder's shell: it takes the blocks and reports its state; the line
// grid and the pictures are built on it.
#include "receiver/analog/decoder.h"

#include <algorithm>
#include <cmath>

namespace zk {

void SyncNoise::record(float value) {
  values[size_t(pos)] = value;
  pos = (pos + 1) % kSize;
  count = std::min(count + 1, kSize);
}

float SyncNoise::median(int32_t last) const {
  const int32_t k = std::min(std::max(last, 0), count);
  if (k == 0) return 0;
  std::array<float, kSize> recent;
  for (int32_t i = 0; i < k; ++i) recent[size_t(i)] = values[size_t((pos - 1 - i + kSize) % kSize)];
  std::nth_element(recent.begin(), recent.begin() + k / 2, recent.begin() + k);
  return recent[size_t(k / 2)];
}

Decoder::Decoder(double rate, std::function<void(Frame const&)> sink, DecoderOpts const& opts,
                 std::atomic<PictureOpts> const& picture)
    : rate_(rate),
      sink_(std::move(sink)),
      opts_(opts),
      picture_(&picture),
      levels_(rate, opts.watch_levels),
      colour_filter_(rate) {
  burst_lock_.hold = opts.hold;
  set_std(opts.standard == 2 ? kPal : kNtsc);
  picture_now_ = picture_->load(std::memory_order_relaxed);
}

void Decoder::set_std(VideoStd const& std) {
  standard_ = &std == &kPal ? &kPal : &kNtsc;
  line_len_ = standard_->line_us * 1e-6 * rate_;
  burst_lock_.set_std(standard_ == &kPal);
  colour_filter_.set_std(*standard_);
}

void Decoder::push_block(float const*, size_t n, double t) {
  block_end_ = samples_ + n;
  block_time_ = t;
  samples_ = block_end_;
  rings_.now = int64_t(samples_);
}

float Decoder::sync_snr() const {
  const float d = levels_.blank - levels_.tip;
  if (searching_ || levels_.updates < 64 || noise_.count < 32 || !(d > 0.05f)) return 0;
  return d / std::sqrt(std::max(noise_.median(SyncNoise::kSize), 1e-6f));
}

Decoder::Stats Decoder::stats() const {
  Stats s;
  s.searching = searching_;
  s.sign = levels_.sign;
  s.tip_mhz = levels_.tip;
  s.blank_mhz = levels_.blank;
  s.level_jumps = levels_.jumps;
  s.line_us = line_len_ / rate_ * 1e6;
  s.colour = burst_lock_.colour;
  s.burst_error = burst_lock_.average[1];
  s.std = standard_->name;
  s.field_rate = standard_->field_rate_hz();
  s.line_start = -1;
  s.field_start = -1;
  s.field = -1;
  s.sync_snr = sync_snr();
  s.sync_depth_mhz = sync_depth_mhz_;
  return s;
}

}  // namespace zk
