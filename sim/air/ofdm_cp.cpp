// "ofdm_cp": an HDZero-like continuous OFDM downlink.  The 27 (wide) or 17
// (narrow) symbols of its loop last 1.056 ms, a whole number of samples at
// every window rate, so a window's view of the loop is computed once and
// played from a cache while the emitter's clock is exact.
#include "sim/air/basic_emitter.h"
#include "sim/air/fft.h"
#include "sim/air/phasor.h"
#include "sim/air/resampler.h"
#include "sim/air/rng.h"

#include <cmath>
#include <memory>

namespace sim {

namespace {

constexpr int kFftSize = 1024;
constexpr int kPrefix = 32;
// A symbol is 1,056 samples, so 27 symbols at 27 MS/s and 17 at 17 MS/s both last 1.056 ms.
// Changing the prefix or FFT size means changing kLoopTicks too.
constexpr int kSymbol = kFftSize + kPrefix;
constexpr int kHighestTone = 444;
// This is 165 x 512, so it divides evenly for rate shifts up to 9. A larger shift would leave a
// fraction of a sample at the loop's end.
constexpr int64_t kLoopTicks = 84'480;  // 1.056 ms

class OfdmCp final : public BasicEmitter {
 public:
  OfdmCp(const nlohmann::json& object, uint64_t seed) {
    Params params(object);
    take_common(params);
    const std::string band = params.text("band", "wide");
    if (band == "wide") {
      symbols_ = 27;
    } else if (band == "narrow") {
      symbols_ = 17;
    } else {
      bad_value("band", "must be \"wide\" or \"narrow\"");
    }
    // With lo above hi no tone can satisfy the gap test, so the default removes nothing.
    int gap_lo = 1, gap_hi = 0;  // no gap
    if (params.has("gap")) {
      const nlohmann::json& gap = params.raw("gap");
      // The order matters: the type and size are checked before the elements are indexed.
      if (!gap.is_array() || gap.size() != 2 || !gap[0].is_number_integer() ||
          !gap[1].is_number_integer()) {
        bad_value("gap", "must be [lo, hi], two whole tone numbers");
      }
      gap_lo = gap[0].get<int>();
      gap_hi = gap[1].get<int>();
      if (gap_lo > gap_hi || gap_lo < -kHighestTone || gap_hi > kHighestTone) {
        bad_value("gap", "must be [lo, hi] with -444 <= lo <= hi <= 444");
      }
    }
    const double ppm = within("ppm", params.number("ppm", 0), -1000, 1000);
    params.finish();
    // The sample rate follows the symbol count, which is what keeps the loop length the same for
    // both bands. build_loop() below also needs symbols_ to be set.
    rate_ = symbols_ * 1e6;  // 27 or 17 MS/s
    resampler_ = std::make_unique<Resampler>(rate_, ppm);
    resampler_->set_fill_writes_all(true);
    build_loop(stream_key(seed, "ofdm_cp"), gap_lo, gap_hi);
  }

  double half_width_hz() const override {
    // The outermost tone plus half a tone spacing, and a margin of 5% of the rate. For the wide
    // band that is about 11.72 + 1.35 = 13.07 MHz.
    return (kHighestTone + 0.5) * rate_ / kFftSize + 0.05 * rate_;
  }

  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    const double df = hz_ - request.centre_hz;
    // Supplies loop samples for any source index, wrapping at both ends: index -1 of the wide loop
    // reads sample 28,511. It writes all count samples, as set_fill_writes_all(true) declares.
    auto fill = [this](int64_t n0, size_t count, std::complex<double>* x) {
      const int64_t period = int64_t(loop_.size());
      int64_t i = ((n0 % period) + period) % period;
      for (size_t k = 0; k < count; ++k) {
        x[k] = loop_[size_t(i)];
        if (++i == period) i = 0;
      }
    };
    // With a clock that is not exact the loop no longer fills a whole number of window samples, so
    // it is resampled on every call instead of cached.
    if (!resampler_->exact_clock()) {
      resampler_->render(request, df, amplitude(), fill, out);
      return;
    }
    // The cache depends on the rate and the offset only. Amplitude is applied at playback, so a
    // change of power does not rebuild it.
    if (request.rate_shift != cache_shift_ || df != cache_df_) {
      cache_shift_ = request.rate_shift;
      cache_df_ = df;
      const size_t len = size_t(kLoopTicks >> request.rate_shift);
      cache_.assign(len, {});
      RenderRequest whole = request;
      whole.tick0 = 0;
      whole.n = len;
      // On false the cache stays empty and the emitter adds nothing until the rate or offset
      // changes.
      if (!resampler_->baseband(whole, df, fill, cache_.data())) cache_.clear();
    }
    if (cache_.empty()) return;
    const int64_t len = int64_t(cache_.size());
    // Wraps in ticks first, then converts to samples. At shift 1, tick 84,482 becomes 2 and then
    // sample 1, while tick -2 becomes 84,478 and then 42,239, the last one.
    int64_t i = ((request.tick0 % kLoopTicks) + kLoopTicks) % kLoopTicks >> request.rate_shift;
    // The frequency shift is left out of the cache because it need not complete whole cycles in a
    // loop: 1 kHz turns 1.056 times. Using absolute ticks keeps its phase continuous where the
    // cache wraps.
    const Phasor phasor(df, request.rate_shift);
    size_t k = 0;
    while (k < request.n) {
      const size_t run = std::min<size_t>(request.n - k, size_t(len - i));
      phasor.mix_add(request.tick0 + (int64_t(k) << request.rate_shift), run, cache_.data() + i,
                     amplitude(), out + k);
      k += run;
      i = 0;
    }
  }

 private:
  void build_loop(uint64_t key, int gap_lo, int gap_hi) {
    Fft fft(kFftSize);
    std::vector<std::complex<double>> x(kFftSize);
    loop_.assign(size_t(symbols_) * kSymbol, {});
    int used = 0;
    for (int tone = -kHighestTone; tone <= kHighestTone; ++tone) {
      if (tone != 0 && (tone < gap_lo || tone > gap_hi)) ++used;
    }
    // RMS |z| of 1 over the loop.
    const double scale = used > 0 ? 1.0 / std::sqrt(double(used)) : 0.0;
    constexpr double kHalf = 0.70710678118654752;
    for (int s = 0; s < symbols_; ++s) {
      std::fill(x.begin(), x.end(), std::complex<double>{});
      for (int tone = -kHighestTone; tone <= kHighestTone; ++tone) {
        if (tone == 0 || (tone >= gap_lo && tone <= gap_hi)) continue;
        const uint64_t h = hash3(key, uint64_t(s), uint64_t(tone + kFftSize));
        x[size_t((tone + kFftSize) % kFftSize)] = {(h & 1) ? kHalf : -kHalf,
                                                   (h & 2) ? kHalf : -kHalf};
      }
      fft.inverse(x.data());
      std::complex<double>* symbol = loop_.data() + size_t(s) * kSymbol;
      // The prefix repeats the symbol's last 32 samples, so the waveform runs without a break from
      // the prefix into the body.
      for (int k = 0; k < kPrefix; ++k) symbol[k] = scale * x[kFftSize - kPrefix + k];
      for (int k = 0; k < kFftSize; ++k) symbol[kPrefix + k] = scale * x[k];
    }
  }

  int symbols_ = 27;
  double rate_ = 27e6;
  std::vector<std::complex<double>> loop_;
  std::unique_ptr<Resampler> resampler_;
  int cache_shift_ = -1;
  double cache_df_ = 0;
  std::vector<std::complex<double>> cache_;
};

}  // namespace

void register_ofdm_cp() {
  register_emitter("ofdm_cp", [](const nlohmann::json& p, uint64_t seed) {
    return std::make_unique<OfdmCp>(p, seed);
  });
}

}  // namespace sim
