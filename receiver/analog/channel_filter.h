#pragma once
// Steerable low-pass on the front end's I and Q, between the decimator and
// the discriminator.  The decode thread steers it from the sync measurements;
// the dsp thread picks the new shape up before its next block.

#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace zk {

class ChannelFilter {
 public:
  static constexpr int kTaps = 23;
  static constexpr int kHistory = kTaps - 1;

  struct Shape {
    float width_mhz = 0;   // 0: filter off
    float centre_mhz = 0;  // offset of the filter's centre from the channel
  };
  // A shape crosses threads as one 64-bit word, so a reader never sees the
  // width of one shape with the centre of another.
  static uint64_t pack(Shape s) {
    return uint64_t(std::bit_cast<uint32_t>(s.width_mhz)) |
           uint64_t(std::bit_cast<uint32_t>(s.centre_mhz)) << 32;
  }
  static Shape unpack(uint64_t w) {
    return {std::bit_cast<float>(uint32_t(w)), std::bit_cast<float>(uint32_t(w >> 32))};
  }

  struct Sync {
    bool searching = false;
    float snr = 0;
    float tip_mhz = 0;
    float blank_mhz = 0;
    float depth_mhz = 0;
    float sign = 1;
  };

  ChannelFilter(double rate, bool always);

  void steer(Sync const& sync, double dt);  // decode thread
  bool retune();                            // dsp thread
  // i and q point at kHistory free samples followed by the n new ones.
  std::pair<float const*, float const*> run(float* i, float* q, int n);  // dsp thread
  static void taps(float width_mhz, double rate, float* out);
  void fir(float const* x, int n, std::vector<float>& out) const;

  Shape requested_shape() const { return unpack(shape.load(std::memory_order_acquire)); }
  Shape applied_shape() const { return unpack(applied.load(std::memory_order_acquire)); }

  double rate;
  bool always;
  std::atomic<uint64_t> shape{0};    // requested, written by steer
  std::atomic<uint64_t> applied{0};  // built into the taps, written by retune
  std::atomic<uint64_t> changes{0};
  float thresholds[2] = {24.0f, 36.0f};
  bool active = false;
  float bad[2] = {0, 0};
  double quiet_s = 0;
  float smoothed[2] = {0, 0};  // target centre, sync depth
  float deviation = 0;
  uint32_t updates = 0;
  float taps_width = 0;
  float taps_centre = 0;
  float tap[kTaps] = {};
  float history_i[kHistory] = {};
  float history_q[kHistory] = {};
  std::vector<float> out_i, out_q;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace zk
