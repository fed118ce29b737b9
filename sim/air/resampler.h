#pragma once
// Brings an emitter with a sample rate of its own into the window: a
// Kaiser-windowed band-pass interpolator evaluated at each window sample's
// position on the emitter's clock (with its clock error), then mixed to the
// emitter's frequency.  The pass band is the emitter's own (flat to 0.45 R,
// images 60 dB down) cut to the window's band after mixing, so nothing
// beyond half the window rate folds back in.

#include "sim/air/emitter.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class Resampler {
 public:
  // Writes native samples n0 .. n0 + count - 1 of the emitter.
  using Fill = std::function<void(int64_t n0, size_t count, std::complex<double>* out)>;

  Resampler(double native_rate_hz, double ppm);

  // The emitter's baseband at the window samples of the request, filtered
  // for a frequency offset df_hz from the window centre but not yet mixed:
  // writes out[0..n).  Returns false when nothing of the emitter reaches the
  // window (out untouched).
  bool baseband(const RenderRequest& request, double df_hz, const Fill& fill,
                std::complex<double>* out);

  // baseband, then mixed by df and scaled: adds to out.
  void render(const RenderRequest& request, double df_hz, double scale, const Fill& fill,
              std::complex<double>* out);

  // The fill writes every sample it is asked for, so its buffer need not
  // be cleared first (by default it is, and a fill may add to it).
  void set_fill_writes_all(bool all) { fill_writes_all_ = all; }

  double native_rate() const { return rate_; }
  bool exact_clock() const { return ppm_ == 0; }

  static constexpr int kPhases = 1280;  // positions of 1/80 native sample fall on rows exactly

 private:
  bool design(int rate_shift, double df_hz);
  // A phase's taps, made on first use.
  const float* row(int phase) {
    return ready_[size_t(phase)] ? taps_.data() + size_t(phase) * 4 * size_t(half_) : make_row(phase);
  }
  const float* make_row(int phase);
  void position(int64_t tick, int64_t& n, int& phase) const;
  // The job list of every output of a request on the exact clock from one
  // period of its positions; false when the period is too long to pay.
  bool periodic_jobs(int64_t tick0, int64_t step, size_t count, int64_t base, bool& quads);

  double rate_;
  int64_t rate_int_;
  double ppm_;
  long double ratio_;  // native samples per tick, clock error included
  uint64_t ratio_m_ = 0;  // ratio_ = ratio_m_ 2^-ratio_e_ when fixed_
  int ratio_e_ = 0;
  bool fixed_ = false;
  bool fill_writes_all_ = false;

  // Current design.
  int shift_ = -1;
  double df_ = 0;
  double lo_ = 0, hi_ = 0;  // pass band, Hz
  int half_ = 0;            // taps j = -half+1 .. half
  double beta_ = 0;
  std::vector<float> taps_;  // per phase: re[2 half], im[2 half]
  // The same rows in pairs, per four taps: their real parts, then their
  // imaginary parts (the taps past the last four are left out).
  std::vector<float> pairs_;
  std::vector<char> ready_;
  std::vector<std::complex<double>> native_;
  std::vector<float> native_re_, native_im_;
  std::vector<uint32_t> nonzero_;
  std::vector<int64_t> pos_n_;  // positions of a request's outputs
  std::vector<int> pos_phase_;
  // The outputs that hear anything: first native sample, row, output index.
  std::vector<uint32_t> job_from_;
  std::vector<const float*> job_row_;
  std::vector<uint32_t> job_index_;
  std::vector<std::complex<double>> scratch_;
  // The rows of four consecutive outputs interleaved for the wide sums,
  // by slot of the exact clock's repeating pattern; a slot's tag is the
  // pattern's offset (rem mod g) it was made for, -1 when empty.
  static constexpr int64_t kQuadSlots = 128;
  std::vector<float> quads_;
  std::vector<int64_t> quad_tag_;
  size_t quad_stride_ = 0;
  std::vector<const float*> job_quad_;
  // One period of the exact clock's positions: native offset, row, slot.
  static constexpr int64_t kMaxPeriod = 4096;
  std::vector<uint32_t> per_from_;
  std::vector<const float*> per_row_;
  std::vector<uint32_t> per_slot_;
  std::vector<const float*> per_quad_;
};

}  // namespace sim
