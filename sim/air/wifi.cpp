// "wifi": bursts of 64-point OFDM like a Wi-Fi network.  A burst is a whole
// number of 4 us symbols (cyclic prefix 16 at 20 MS/s) with random QPSK on
// tones -26..-1 and 1..26; 40 or 80 MHz networks burst on two or four
// adjacent channels at once.  The burst schedule is drawn from the seed in
// order from the scene's start and kept, so any window hears the same bursts.
#include "sim/air/basic_emitter.h"
#include "sim/air/fft.h"
#include "sim/air/resampler.h"
#include "sim/air/rng.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace sim {

namespace {

class Wifi final : public BasicEmitter {
 public:
  Wifi(const nlohmann::json& object, uint64_t seed) : key_(stream_key(seed, "wifi")) {
    Params params(object);
    take_common(params, false);
    // Equal answers mean that both keys are there or neither is; the error names "mhz" in the
    // first case and "channel" in the second.
    if (params.has("channel") == params.has("mhz")) {
      bad_value(params.has("channel") ? "mhz" : "channel", "give either \"channel\" or \"mhz\"");
    }
    if (params.has("channel")) {
      const double c = within("channel", params.number("channel"), 1, 200);
      if (c != std::floor(c)) bad_value("channel", "must be a whole number");
      // The 5 GHz channel rule: channel 36 gives 5000 + 180 = 5180 MHz.
      lowest_hz_ = (5000 + 5 * c) * 1e6;
    } else {
      lowest_hz_ = above_zero("mhz", params.number("mhz")) * 1e6;
    }
    const double width = params.number("width_mhz", 20);
    if (width != 20 && width != 40 && width != 80) bad_value("width_mhz", "must be 20, 40 or 80");
    channels_ = int(width / 20);
    if (params.has("burst_ms")) {
      const nlohmann::json& b = params.raw("burst_ms");
      if (!b.is_array() || b.size() != 2) bad_value("burst_ms", "must be [shortest, longest]");
      burst_lo_ms_ = above_zero("burst_ms", finite_number("burst_ms", b[0]));
      burst_hi_ms_ = above_zero("burst_ms", finite_number("burst_ms", b[1]));
      if (burst_hi_ms_ < burst_lo_ms_) bad_value("burst_ms", "longest below shortest");
    }
    duty_ = params.number("duty", 0.5);
    if (!(duty_ > 0 && duty_ <= 1)) bad_value("duty", "must lie above 0 and at most 1");
    params.finish();
    // From here hz_ is the middle of the whole block, not of the lowest channel: 80 MHz on channel
    // 36 has four channels, so 5180 + 30 = 5210 MHz.
    hz_ = lowest_hz_ + (channels_ - 1) * 10e6;
    fft_size_ = 64 * channels_;
    // The native rate grows with the channel count, so the symbol does too and stays 4 us long: 80
    // samples at 20 MS/s, 320 at 80 MS/s.
    symbol_len_ = 80 * channels_;
    fft_ = std::make_unique<Fft>(size_t(fft_size_));
    resampler_ = std::make_unique<Resampler>(20e6 * channels_, 0);
  }

  // 10 MHz for each channel and 1 MHz to spare, so 21 MHz either side of the middle for a 40 MHz
  // network.
  double half_width_hz() const override { return channels_ * 10e6 + 1e6; }

  // "mhz" names the lowest channel, as in the scene.
  void set(const std::string& key, const nlohmann::json& value) override {
    BasicEmitter::set(key, value);
    if (key == "mhz") {
      // Must follow the base call: hz_ is read here as the new lowest channel and then moved to
      // the middle again, 10 MHz up for a 40 MHz network.
      lowest_hz_ = hz_;
      hz_ = lowest_hz_ + (channels_ - 1) * 10e6;
    }
  }

  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    // The resampler asks fill() for samples at the native rate, counted from the scene's start,
    // and shifts them by the distance between the block's middle and the window's centre.
    resampler_->render(request, hz_ - request.centre_hz, amplitude(),
                       [this](int64_t n0, size_t count, std::complex<double>* x) {
                         fill(n0, count, x);
                       },
                       out);
  }

 private:
  // The kept bursts are in order of start and do not overlap, because each begins at the end of
  // the one before plus a gap that is not negative. fill() relies on this.
  struct Burst {
    int64_t start;    // native sample
    int64_t symbols;
  };

  // Extends the schedule until a burst starts after native sample n.
  void schedule_to(int64_t n) {
    const double symbols_per_ms = 250;  // 4 us symbols
    const double mean_ms = 0.5 * (burst_lo_ms_ + burst_hi_ms_);
    // A busy share d needs a mean gap of mean * (1 - d) / d. The defaults give 1.05 ms bursts and
    // 1.05 ms gaps, which is 21000 samples at 20 MS/s. A duty of 1 gives no gaps.
    const double mean_gap = mean_ms * (1 - duty_) / duty_ * 1e-3 * 20e6 * channels_;
    while (bursts_.empty() || bursts_.back().start <= n) {
      const uint64_t i = bursts_.size();
      // The draw depends on the burst's number alone, so the schedule comes out the same however
      // the calls divide up the time.
      const uint64_t h = hash2(key_, i);
      const double ms = burst_lo_ms_ + (burst_hi_ms_ - burst_lo_ms_) * unit(h);
      // Rounded to whole symbols, with one as the least: 0.1 ms is 25 symbols, while 0.001 ms
      // would round to none.
      const int64_t symbols = std::max<int64_t>(1, std::llround(ms * symbols_per_ms));
      // Exponential gaps with the mean that gives the busy share.
      const double gap = -mean_gap * std::log(1 - unit(mix64(h)));
      // The gap runs from the end of the previous burst; the first burst's gap runs from sample 0,
      // so no burst starts before the scene does.
      const int64_t from = bursts_.empty() ? 0 : bursts_.back().start + bursts_.back().symbols * symbol_len_;
      bursts_.push_back({from + std::llround(gap), symbols});
    }
  }

  // Builds one symbol with its prefix and keeps only the latest, since fill() may ask for the same
  // one again in its next call. The returned pointer holds until another symbol is asked for.
  const std::complex<double>* symbol(uint64_t burst, int64_t index) {
    if (burst == sym_burst_ && index == sym_index_) return sym_.data();
    std::vector<std::complex<double>>& x = bins_;
    // The transform below works in place, so bins_ still holds the last symbol's time samples. The
    // unused tones are not written and need this clearing.
    x.assign(size_t(fft_size_), std::complex<double>{});
    constexpr double kHalf = 0.70710678118654752;
    const uint64_t h0 = hash3(key_ ^ 0x5A5A, burst, uint64_t(index));
    for (int c = 0; c < channels_; ++c) {
      // Centres the channels round bin 0, 64 bins (20 MHz) apart: 0 for one channel, -32 and 32
      // for two, -96, -32, 32 and 96 for four.
      const int offset = c * 64 - 32 * (channels_ - 1);
      for (int tone = -26; tone <= 26; ++tone) {
        if (tone == 0) continue;
        const int bin = offset + tone;
        const uint64_t h = hash2(h0, uint64_t(bin + fft_size_));
        // Negative frequencies sit in the upper half of the transform: with 64 bins, tone -26 goes
        // to bin 38.
        x[size_t((bin + fft_size_) % fft_size_)] = {(h & 1) ? kHalf : -kHalf,
                                                    (h & 2) ? kHalf : -kHalf};
      }
    }
    fft_->inverse(x.data());
    // Each channel has 52 tones of magnitude 1 whose powers add up, so the scale divides by the
    // root of their number.
    const double scale = 1.0 / std::sqrt(52.0 * channels_);
    const int prefix = 16 * channels_;
    sym_.resize(size_t(symbol_len_));
    // The prefix repeats the end of the symbol: samples 48 to 63 of the 64 for a single channel.
    for (int k = 0; k < prefix; ++k) sym_[k] = scale * x[size_t(fft_size_ - prefix + k)];
    for (int k = 0; k < fft_size_; ++k) sym_[size_t(prefix + k)] = scale * x[size_t(k)];
    sym_burst_ = burst;
    sym_index_ = index;
    return sym_.data();
  }

  // Writes only the samples that lie inside bursts and leaves the others as they came, so silence
  // between bursts depends on what x held before.
  void fill(int64_t n0, size_t count, std::complex<double>* x) {
    const int64_t end = n0 + int64_t(count);
    if (end <= 0) return;
    // Afterwards the last burst starts beyond the window, and the list does not grow again during
    // the loop, so the iterators stay valid.
    schedule_to(end);
    // The first burst that may reach n0.
    auto it = std::upper_bound(bursts_.begin(), bursts_.end(), n0,
                               [](int64_t n, const Burst& b) { return n < b.start; });
    // The search finds the first burst starting after n0. Of those before it, only the nearest can
    // still be on the air at n0.
    if (it != bursts_.begin()) --it;
    for (; it != bursts_.end() && it->start < end; ++it) {
      const int64_t b_end = it->start + it->symbols * symbol_len_;
      const int64_t from = std::max(n0, it->start);
      // If that burst ended before n0, then "to" is not above "from" and nothing is copied.
      const int64_t to = std::min(end, b_end);
      const uint64_t burst = uint64_t(it - bursts_.begin());
      int64_t n = from;
      while (n < to) {
        const int64_t pos = n - it->start;
        const int64_t within = pos % symbol_len_;
        const std::complex<double>* s = symbol(burst, pos / symbol_len_);
        // Copies up to the end of the symbol, burst or window. With one channel, 100 samples into
        // a burst is sample 20 of symbol 1, so at most 60 are copied.
        const int64_t run = std::min(to - n, symbol_len_ - within);
        std::copy(s + within, s + within + run, x + (n - n0));
        n += run;
      }
    }
  }

  uint64_t key_;
  double lowest_hz_ = 0;
  int channels_ = 1;
  double burst_lo_ms_ = 0.1, burst_hi_ms_ = 2;
  double duty_ = 0.5;
  int fft_size_ = 64;
  int64_t symbol_len_ = 80;
  std::unique_ptr<Fft> fft_;
  std::unique_ptr<Resampler> resampler_;
  // A burst's place in this list also seeds its symbols, so dropping old entries from the front
  // would change what later ones carry.
  std::vector<Burst> bursts_;
  // With the index of -1 below, this marks that no symbol has been built yet.
  uint64_t sym_burst_ = UINT64_MAX;
  int64_t sym_index_ = -1;
  std::vector<std::complex<double>> sym_;
  std::vector<std::complex<double>> bins_;
};

}  // namespace

void register_wifi() {
  register_emitter("wifi", [](const nlohmann::json& p, uint64_t seed) {
    return std::make_unique<Wifi>(p, seed);
  });
}

}  // namespace sim
