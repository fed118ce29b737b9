#pragma once
// The adapter's receive chain on one antenna path, as the controller models
// it: gain, clipping at the converter's rails, the DC-blocking filter, the
// converter's own DC offset, rounding and saturation to 12 bits.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace sim {

class AdapterModel {
 public:
  // tau_s: filter time constant; fs: sample rate.  Keeps the filter state.
  void set_filter(double tau_s, double fs);
  void set_offset(double i, double q) { offset_ = {i, q}; }
  void set_clip_after_filter(bool after) { clip_after_filter_ = after; }
  void reset();  // a new run: the filter starts from rest

  // in: the path's air at 0 dB gain, in counts; out: n interleaved I/Q counts.
  void process(const std::complex<double>* in, size_t n, double gain, int16_t* out_iq);
  // process of two paths at once, each with its own model and gain; the
  // same counts as two calls, side by side where the processor has room.
  static void process_pair(AdapterModel& a, AdapterModel& b, const std::complex<double>* in_a,
                           const std::complex<double>* in_b, size_t n, double gain_a, double gain_b,
                           int16_t* out_a, int16_t* out_b);
  static void filter_pair_avx2(AdapterModel& a, AdapterModel& b, std::complex<double>* va,
                               std::complex<double>* vb, size_t n);

  // One step of the DC-blocking filter, y[n] = x[n] - x[n-1] + (1 - 1/(tau fs)) y[n-1]:
  // the form whose running-sum inverse x[n] = y[n] + (1/(tau fs)) sum_{k<n} y[k]
  // the controller applies.
  std::complex<double> filter(std::complex<double> x) {
    const std::complex<double> y = x - x_prev_ + pole_ * y_prev_;
    x_prev_ = x;
    y_prev_ = y;
    return y;
  }

  // filter() on every sample of a run, in place, for one path (b and vb
  // null) or two, each with its own state: the values of calling filter()
  // sample by sample, with the paths' and the parts' chains side by side
  // where the processor has room.
  static void filter_run(AdapterModel& a, AdapterModel* b, std::complex<double>* va, std::complex<double>* vb,
                         size_t n);

  uint64_t clipped() const { return clipped_; }
  double pole() const { return pole_; }

 private:
  void clip(std::complex<double>& z);
  static void pair_avx2(AdapterModel& a, AdapterModel& b, const std::complex<double>* in_a,
                        const std::complex<double>* in_b, size_t n, double gain_a, double gain_b,
                        int16_t* out_a, int16_t* out_b);
  // The filter's last input and output of both paths, as the AVX2 loops hold
  // them: path A's real and imaginary parts, then path B's.
  static void keep_pair_state(AdapterModel& a, AdapterModel& b, double const (&xs)[4], double const (&ys)[4]);

  double pole_ = 1.0 - 1.0 / (5.6e-6 * 40e6);  // 1 - 1/(tau fs)
  std::complex<double> x_prev_{};
  std::complex<double> y_prev_{};
  std::complex<double> offset_{};
  bool clip_after_filter_ = false;
  uint64_t clipped_ = 0;
};

}  // namespace sim
