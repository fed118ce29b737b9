/*
 * Measures the noise on the sync line by line, and tests during a suspect lock whether the
 * opposite polarity scores better. SyncNoise reduces a line to one variance, keeps it in a ring
 * and answers with a median of the newest values. UpsideDown gathers a thinned buffer across feed
 * calls, scores it both ways with score_pulses, then pauses.
 */
#include "receiver/analog/sync_noise.h"

#include "receiver/analog/pulses.h"
#include "receiver/log.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

// Variance of the samples of [first, end), every sample averaged with the one
// `pair` later when pair >= 1.
double variance(SyncSamples const& s, uint64_t first, uint64_t end, int64_t pair) {
  double sum = 0, squares = 0;
  int n = 0;
  for (uint64_t i = first; i < end; ++i, ++n) {
    const double x = pair >= 1 ? 0.5 * (double(s.at(i)) + double(s.at(i + uint64_t(pair)))) : s.at(i);
    sum += x;
    squares += x * x;
  }
  const double mean = sum / n;
  // Rounding can push the difference slightly below zero on near-constant samples.
  return std::max(0.0, squares / n - mean * mean);
}

}  // namespace

bool SyncNoise::line(SyncSamples const& s, double start, double rate, double fsc_hz) {
  const int64_t h = fsc_hz > 0 ? std::llround(rate / (2 * fsc_hz)) : 0;
  uint64_t t0 = 0, t1 = 0, b0 = 0, b1 = 0;
  if (!s.window(start + 1.5e-6 * rate, start + 4.2e-6 * rate, t0, t1)) return false;
  // Ends h samples early so that the averaging partners stay within the porch as well.
  if (!s.window(start + 5.6e-6 * rate, start + 8e-6 * rate - double(h), b0, b1)) return false;
  if (b1 + uint64_t(std::max<int64_t>(h, 0)) > s.now) return false;  // the partners too
  const double v1 = variance(s, t0, t1, 0);
  const double v2 = variance(s, b0, b1, h);
  record(float(std::min(v1, v2) * 1.5625));
  return true;
}

void SyncNoise::record(float value) {
  values[size_t(pos)] = value;
  pos = (pos + 1) % kSize;
  count = std::min(count + 1, kSize);
}

float SyncNoise::median(int32_t last) const {
  const int32_t k = std::min(std::max(last, 0), count);
  if (k == 0) return 0;
  std::array<float, kSize> recent;
  // Walks back from the newest value; adding kSize keeps the index from going negative: pos 0 and
  // i 0 give slot 255.
  for (int32_t i = 0; i < k; ++i) recent[size_t(i)] = values[size_t((pos - 1 - i + kSize) % kSize)];
  std::nth_element(recent.begin(), recent.begin() + k / 2, recent.begin() + k);
  return recent[size_t(k / 2)];
}

// The buffer takes every 4th sample, so rate * 0.015 values span 60 ms of input.
UpsideDown::UpsideDown(double rate)
    : rate4(rate / 4), buffer(size_t(std::max(0.0, std::floor(rate * 0.015)))) {}

std::optional<UpsideDown::Scores> UpsideDown::feed(float const* x, size_t n, bool suspect,
                                                    float sign) {
  const uint64_t skipped = std::min<uint64_t>(n, holdoff);
  holdoff -= skipped;
  // A break in the suspicion discards the partial buffer, so a scored one comes from an unbroken
  // suspect stretch.
  if (!suspect) {
    fill = 0;
    return std::nullopt;
  }
  if (buffer.empty()) return std::nullopt;
  uint64_t i = skipped + (fill > 0 ? carry : 0);
  for (; i < n && fill < buffer.size(); i += 4) buffer[size_t(fill++)] = x[i];
  // Keeps the step of 4 across calls: with n = 10 the loop stops at i = 12, so the next block
  // starts at 2.
  carry = i > n ? i - n : 0;
  if (fill < buffer.size()) return std::nullopt;
  fill = 0;
  // Half a second of input, counted in full-rate samples, whatever the scores turn out to be.
  holdoff = uint64_t(2 * rate4);
  const PulseScore up = score_pulses(buffer, buffer.size(), rate4, sign);
  const PulseScore down = score_pulses(buffer, buffer.size(), rate4, -sign);
  const float a = up.ok ? up.score : 0, b = down.ok ? down.score : 0;
  logf(kDebug, "video: the lock is poor: it scores %.2f the way up it was acquired, %.2f the other",
       double(a), double(b));
  if (b >= 0.8f && b > a) return Scores{a, b};
  return std::nullopt;
}

}  // namespace zk
