#pragma once
// Mixing by a whole number of hertz with the phase taken from absolute air
// time: the phase at tick t is (df x t mod 80,000,000) / 80,000,000 cycles,
// kept as an integer, so it is exact at every tick and the same whichever
// windows were rendered before.

#include <complex>
#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr int64_t kTicksPerSecondInt = 80'000'000;

class Phasor {
 public:
  Phasor() = default;
  Phasor(double df_hz, int rate_shift) { set(df_hz, rate_shift); }
  void set(double df_hz, int rate_shift);  // df rounded to whole Hz

  int64_t df_hz() const { return df_; }

  // e^(i 2 pi df t) at the tick.
  std::complex<double> at(int64_t tick) const;

  // out[k] *= e^(i 2 pi df t_k) for the window samples from tick0 on.
  void apply(int64_t tick0, size_t n, std::complex<double>* out) const;
  // out[k] += scale x in[k] x e^(i 2 pi df t_k).
  void mix_add(int64_t tick0, size_t n, const std::complex<double>* in, double scale,
               std::complex<double>* out) const;

 private:
  int64_t phase_of(int64_t tick) const;
  template <class F>
  void each(int64_t tick0, size_t n, F&& f) const;

  int64_t df_ = 0;
  int64_t step_ = 0;  // phase step per window sample, in 1/80,000,000 cycle
  int shift_ = 1;
};

// The window's band as the air shapes it before the adapter model: flat to
// 0.4125 fs, a raised-cosine fall to nothing at 0.5 fs.  Amplitude gain at a
// frequency f (Hz, relative to the window centre).
double band_gain(double f_hz, double fs);

}  // namespace sim
