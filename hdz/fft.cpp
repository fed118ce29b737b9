/*
 * Plans radix-4 transforms of 64, 256 or 1024 points and runs them. The constructor fills one
 * twiddle table and points the stages into it; every run method then describes its input and
 * output layout in an FftJob that borrows the caller's arrays, and dispatch() hands it to the AVX2
 * or baseline kernel. The fft1024 functions share one plan.
 */
#include "hdz/fft.h"

#include "hdz/fft_job.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#define ZK_LANES 4
#define ZK_KERNEL_NS base
#include "hdz/fft_kernel.h"

namespace hdz {

Radix4::Radix4(int n) : n_(n) {
  if (!fits(n)) throw std::invalid_argument("radix-4 transform size must be 64, 256 or 1024");
  for (int len = n; len >= 4; len /= 4) ++stages_;
  // Per stage with twiddles: six rows of len/4, then six of len (stride 4).
  size_t total = 0;
  // For n = 1024 this gives 1536 + (384 + 1536) + 96 + 24 = 3576 floats. The filling loop below
  // must advance t by the same amounts, or it would run past the table.
  for (int k = 0, len = n; k + 1 < stages_; ++k, len /= 4)
    total += 6 * size_t(len / 4) + (n / len == 4 ? 6 * size_t(len) : 0);
  auto tables = std::make_shared<std::vector<float>>(total, 0.0f);
  float* t = tables->data();
  for (int k = 0, len = n; k < stages_; ++k, len /= 4) {
    Stage& st = stage_[k];
    st.len = len;
    st.stride = n / len;
    // With len 4 the only p is 0 and its factors are 1, so the last stage gets no tables.
    if (len == 4) break;
    const int quarter = len / 4;
    for (int r = 0; r < 3; ++r) {
      float* c = t + 2 * r * quarter;
      float* s = c + quarter;
      for (int p = 0; p < quarter; ++p) {
        // Computed in double, stored as float: cos(-pi/2) stays 6.1e-17.
        const double theta = -2.0 * std::numbers::pi * p / len;
        c[p] = static_cast<float>(std::cos((r + 1) * theta));
        s[p] = static_cast<float>(std::sin((r + 1) * theta));
      }
      st.cos[r] = c;
      st.sin[r] = s;
    }
    t += 6 * quarter;
    if (st.stride == 4) {
      for (int r = 0; r < 3; ++r) {
        float* c = t + 2 * r * len;
        float* s = c + len;
        for (int i = 0; i < len; ++i) {
          // Each factor is repeated four times: i = 0..3 read p = 0, i = 4..7 read p = 1.
          c[i] = st.cos[r][i / 4];
          s[i] = st.sin[r][i / 4];
        }
        st.cos4[r] = c;
        st.sin4[r] = s;
      }
      t += 6 * len;
    }
  }
  // Moving the pointer leaves the floats where they are, so the stage pointers stay valid.
  tables_ = std::move(tables);
}

namespace {

void dispatch(detail::FftJob const& job, Isa isa) {
  // Asking for AVX2 on a processor without it falls back to the baseline.
  if (isa == Isa::avx2 && has_avx2())
    avx2::run(job);
  else
    base::run(job);
}

}  // namespace

Radix4 const& fft1024_plan() {
  static const Radix4 plan(1024);
  return plan;
}

void Radix4::run(float const* re_in, float const* im_in, float* re_out, float* im_out,
                 Isa isa) const {
  detail::FftJob job;
  job.n = n_;
  job.stages = stages_;
  job.stage = stage_;
  job.input = detail::FftJob::kSplit;
  job.re_in = re_in;
  job.im_in = im_in;
  job.re_out = re_out;
  job.im_out = im_out;
  dispatch(job, isa);
}

void Radix4::run(std::complex<float> const* in, float const* window, std::complex<float>* out,
                 Isa isa) const {
  detail::FftJob job;
  job.n = n_;
  job.stages = stages_;
  job.stage = stage_;
  job.input = detail::FftJob::kWindowed;
  job.in = reinterpret_cast<float const*>(in);
  job.window = window;
  job.out = reinterpret_cast<float*>(out);
  dispatch(job, isa);
}

void Radix4::run_turned(std::complex<float> const* in, float const* c, float const* s,
                        float* re_out, float* im_out, Isa isa) const {
  detail::FftJob job;
  job.n = n_;
  job.stages = stages_;
  job.stage = stage_;
  job.input = detail::FftJob::kTurned;
  job.in = reinterpret_cast<float const*>(in);
  job.turn_cos = c;
  job.turn_sin = s;
  job.re_out = re_out;
  job.im_out = im_out;
  dispatch(job, isa);
}

void fft1024(float* re_in, float* im_in, float* re_out, float* im_out) {
  fft1024_plan().run(re_in, im_in, re_out, im_out);
}

// There is no window and the input array is also the output, so the kernel must accept both.
void fft1024(std::complex<float>* x) { fft1024_plan().run(x, nullptr, x); }

}  // namespace hdz
