#include "sim/air/hdz_tx_air.h"

#include "sim/air/adapter.h"
#include "sim/air/basic_emitter.h"
#include "sim/air/cs16.h"
#include "sim/air/pack.h"
#include "sim/air/params.h"
#include "sim/air/resampler.h"
#include "sim/air/rng.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <functional>
#include <string_view>
#include <utility>

namespace sim::hdz_tx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kRate = 40e6;
constexpr int kUsedBins = 889;

// The transmitter's OFDM-rate samples by native sample number, generated in
// order and kept from a little before the oldest sample still asked for.
class NativeBuffer {
 public:
  // before_symbol, when given, runs before each symbol is made.
  explicit NativeBuffer(Transmitter& tx, std::function<void()> before_symbol = {})
      : tx_(tx), before_symbol_(std::move(before_symbol)), symbol_(kSymbol) {}

  void fill(int64_t n0, size_t count, std::complex<double>* out) {
    const int64_t end = n0 + int64_t(count);
    // The resampler reaches back a few dozen samples at most.
    const int64_t keep = n0 - 4096;
    while (from_ + int64_t(samples_.size()) < end) {
      if (before_symbol_) before_symbol_();
      const int64_t start = from_ + int64_t(samples_.size());
      if (start + kSymbol <= keep) {
        // A symbol wholly before the kept samples (catching up after a time
        // unheard): the transmitter moves on without making its samples.
        samples_.clear();
        from_ = start + kSymbol;
        tx_.skip_symbol();
        continue;
      }
      tx_.next_symbol(symbol_.data());
      samples_.insert(samples_.end(), symbol_.begin(), symbol_.end());
    }
    // Samples before the kept ones (before the first symbol) are silence.
    const size_t silent = size_t(std::clamp<int64_t>(from_ - n0, 0, int64_t(count)));
    std::fill_n(out, silent, std::complex<double>{});
    if (silent < count) {
      std::copy_n(samples_.begin() + std::ptrdiff_t(n0 + int64_t(silent) - from_), count - silent, out + silent);
    }
    if (keep - from_ > 65536) {
      samples_.erase(samples_.begin(), samples_.begin() + (keep - from_));
      from_ = keep;
    }
  }

 private:
  Transmitter& tx_;
  std::function<void()> before_symbol_;
  std::vector<std::complex<double>> symbol_;
  std::vector<std::complex<double>> samples_;
  int64_t from_ = 0;
};

// The emitter's clock setting that makes a symbol last 1056 (1 + q 1e-6)
// receiver samples: its rate is the nominal one divided by (1 + q 1e-6).
double emitter_ppm(double q) { return 1e6 * (1.0 / (1.0 + q * 1e-6) - 1.0); }

}  // namespace

struct CaptureNative {
  explicit CaptureNative(Transmitter& tx) : buffer(tx) {}
  NativeBuffer buffer;
};

Capture::Capture(const Config& tx, double channel_hz, const Impairments& impairments)
    : tx_(std::make_unique<Transmitter>(tx)), imp_(impairments), channel_hz_(channel_hz) {
  if (!(imp_.level > 0) || !std::isfinite(imp_.level)) throw std::invalid_argument("HDZero capture: level must be above 0");
  for (const auto* taps : {&imp_.multipath, &imp_.b_multipath}) {
    for (const Tap& t : *taps) {
      if (t.delay < 0 || t.delay > 4096) throw std::invalid_argument("HDZero capture: tap delay must be 0..4096");
      max_delay_ = std::max(max_delay_, t.delay);
    }
  }
  df_hz_ = channel_hz_ + imp_.carrier_hz;
  resampler_ = std::make_unique<Resampler>(tx_->rate_msps() * 1e6, emitter_ppm(imp_.clock_ppm));
  for (auto& b : blocker_) {
    b = std::make_unique<AdapterModel>();
    if (imp_.dc_tau_us > 0) b->set_filter(imp_.dc_tau_us * 1e-6, kRate);
  }
  noise_key_ = stream_key(imp_.seed, "hdz_tx noise");
  if (imp_.snr_db < 1000) {
    const double band = kUsedBins * spacing_hz();
    const double power = imp_.level * imp_.level / std::pow(10.0, imp_.snr_db / 10.0) * kRate / band;
    noise_sigma_ = std::sqrt(power);
  }
  b_gain_ = std::polar(std::pow(10.0, imp_.b_gain_db / 20.0) * (imp_.b_inverted ? -1.0 : 1.0),
                       imp_.b_phase_deg * std::numbers::pi / 180.0);
  buffer_ = std::make_unique<CaptureNative>(*tx_);
}

Capture::~Capture() = default;

void Capture::fill_native(int64_t n0, size_t count, std::complex<double>* out) {
  buffer_->buffer.fill(n0, count, out);
}

void Capture::source(int64_t from, int64_t to) {
  const int64_t have_to = src_from_ + int64_t(src_.size());
  if (src_.empty() || from < src_from_ || from > have_to) {
    src_.clear();
    src_from_ = from;
  } else if (from - src_from_ > 65536) {
    src_.erase(src_.begin(), src_.begin() + (from - src_from_));
    src_from_ = from;
  }
  const int64_t start = src_from_ + int64_t(src_.size());
  if (to <= start) return;
  const size_t n = size_t(to - start);
  RenderRequest request;
  request.tick0 = 2 * start;
  request.rate_shift = 1;
  request.centre_hz = 0;
  request.n = n;
  scratch_.assign(n, {});
  auto fill = [this](int64_t n0, size_t count, std::complex<double>* x) { fill_native(n0, count, x); };
  resampler_->baseband(request, df_hz_, fill, scratch_.data());
  // Mixed in double with the phase from the sample number, re-anchored every
  // 256 samples so that rounding cannot accumulate.
  const long double f = static_cast<long double>(df_hz_) / kRate;
  const std::complex<double> step = std::polar(1.0, kTwoPi * double(f));
  for (size_t k = 0; k < n; k += 256) {
    const long double cycles = f * static_cast<long double>(start + int64_t(k));
    std::complex<double> rot =
        std::polar(imp_.level, kTwoPi * double(cycles - std::floor(cycles)));
    for (size_t j = k; j < std::min(n, k + 256); ++j) {
      scratch_[j] *= rot;
      rot *= step;
    }
  }
  src_.insert(src_.end(), scratch_.begin(), scratch_.end());
}

std::complex<double> Capture::path(int64_t p, const std::vector<Tap>& taps) const {
  if (taps.empty()) return at(p);
  std::complex<double> v = 0;
  for (const Tap& t : taps) v += t.gain * at(p - t.delay);
  return v;
}

void Capture::render(size_t n, std::complex<float>* a, std::complex<float>* b) {
  const float* table = gauss_table();
  size_t k = 0;
  while (k < n) {
    // A run without a jump: either inserted samples or signal at one shift.
    size_t run = n - k;
    const uint64_t m0 = out_ + k;
    bool inserted = insert_left_ > 0;
    if (!inserted && next_jump_ < imp_.jumps.size() && imp_.jumps[next_jump_].at <= m0) {
      const Jump& j = imp_.jumps[next_jump_++];
      if (j.samples > 0) {
        insert_left_ = uint64_t(j.samples);
        inserted = true;
      } else {
        shift_ += j.samples;
      }
      continue;
    }
    if (inserted) {
      run = size_t(std::min<uint64_t>(run, insert_left_));
    } else if (next_jump_ < imp_.jumps.size()) {
      run = size_t(std::min<uint64_t>(run, imp_.jumps[next_jump_].at - m0));
    }
    const int64_t p0 = int64_t(m0) - shift_;
    double fade = 1.0;
    if (!inserted) source(p0 - max_delay_, p0 + int64_t(run) + kLead + 1);
    if (noise_sigma_ > 0) {
      // The noise first, in a loop of its own: its table reads miss the
      // cache and overlap here, where nothing else waits on them.
      noise_a_.resize(run);
      if (b) noise_b_.resize(run);
      for (size_t j = 0; j < run; ++j) noise_a_[j] = noise_sigma_ * cgauss(table, hash3(noise_key_, 0, m0 + j));
      if (b) {
        for (size_t j = 0; j < run; ++j) noise_b_[j] = noise_sigma_ * cgauss(table, hash3(noise_key_, 1, m0 + j));
      }
    }
    for (size_t j = 0; j < run; ++j) {
      const uint64_t m = m0 + j;
      const int64_t p = p0 + int64_t(j);
      std::complex<double> va = inserted ? 0.0 : path(p, imp_.multipath);
      std::complex<double> vb = 0;
      if (b && !inserted) {
        // Fading is slow: its gain is refreshed every 64 samples.
        if (imp_.b_fade_db > 0 && (j == 0 || (m & 63) == 0)) {
          const double s = std::sin(kTwoPi * imp_.b_fade_hz * double(m) / kRate);
          fade = std::pow(10.0, -imp_.b_fade_db * 0.5 * (1.0 - s) / 20.0);
        }
        vb = fade * b_gain_ * path(p + kLead, imp_.b_multipath);
      }
      if (noise_sigma_ > 0) {
        va += noise_a_[j];
        if (b) vb += noise_b_[j];
      }
      if (imp_.dc_tau_us > 0) {
        va = blocker_[0]->filter(va);
        if (b) vb = blocker_[1]->filter(vb);
      }
      va += imp_.dc;
      vb += imp_.dc;
      auto rails = [](std::complex<double> v) {
        return std::complex<float>(float(std::clamp(v.real(), -2048.0, 2047.0)),
                                   float(std::clamp(v.imag(), -2048.0, 2047.0)));
      };
      a[k + j] = rails(va);
      if (b) b[k + j] = rails(vb);
    }
    if (inserted) {
      insert_left_ -= run;
      if (insert_left_ == 0) shift_ += imp_.jumps[next_jump_ - 1].samples;
    }
    k += run;
  }
  out_ += n;
}

void Capture::render_int16(size_t n, int16_t* a_iq, int16_t* b_iq) {
  a_.resize(n);
  b_.resize(n);
  render(n, a_.data(), b_iq ? b_.data() : nullptr);
  // std::lround (halves away from zero) without the library call: the
  // float's whole part, one more away from zero when the exact remainder
  // reaches a half.
  auto round = [](float v) {
    const double d = v;
    const long whole = static_cast<long>(d);
    const double rest = d - static_cast<double>(whole);
    return whole + (rest >= 0.5) - (rest <= -0.5);
  };
  auto put = [&round](const std::vector<std::complex<float>>& v, size_t n, int16_t* iq, int scale) {
    for (size_t k = 0; k < n; ++k) {
      iq[2 * k] = int16_t(std::clamp<long>(round(v[k].real()), -2048, 2047) * scale);
      iq[2 * k + 1] = int16_t(std::clamp<long>(round(v[k].imag()), -2048, 2047) * scale);
    }
  };
  put(a_, n, a_iq, 16);
  if (b_iq) put(b_, n, b_iq, 16);
}

void Capture::render_bank(uint8_t* out) {
  bank_a_.resize(2 * 8192);
  bank_b_.resize(2 * 8192);
  int16_t* b = imp_.two_antennas ? bank_b_.data() : nullptr;
  render_int16(8192, bank_a_.data(), b);
  for (auto& v : bank_a_) v = int16_t(v / 16);
  for (auto& v : bank_b_) v = int16_t(v / 16);
  pack_bank(bank_a_.data(), b, out, TopBits::random, bank_counter_, imp_.seed);
  bank_counter_ += 8192;
}

void Capture::skip(uint64_t n) {
  // Rendered and dropped: the filter, the noise and the jumps stay in step.
  std::vector<std::complex<float>> a(8192), b(8192);
  while (n > 0) {
    const size_t k = size_t(std::min<uint64_t>(n, 8192));
    render(k, a.data(), imp_.two_antennas ? b.data() : nullptr);
    n -= k;
  }
  bank_counter_ = out_;
}

void Capture::write_cs16(const std::string& base, uint64_t n, double centre_hz) {
  Cs16Writer::Stream stream;
  stream.sample_rate = kRate;
  stream.centre_hz = centre_hz;
  stream.shift_hz = channel_hz_;
  Cs16Writer writer(base, stream, imp_.two_antennas, "hdz test transmitter");
  std::vector<int16_t> a(2 * 8192), b(2 * 8192);
  while (n > 0) {
    const size_t k = size_t(std::min<uint64_t>(n, 8192));
    render_int16(k, a.data(), imp_.two_antennas ? b.data() : nullptr);
    for (size_t i = 0; i < 2 * k; ++i) {
      a[i] = int16_t(a[i] / 16);
      b[i] = int16_t(b[i] / 16);
    }
    writer.write(a.data(), imp_.two_antennas ? b.data() : nullptr, k);
    n -= k;
  }
  writer.finish();
}

double Capture::symbol_position(uint64_t n) const {
  double pos = double(n) * kSymbol * 40.0 / tx_->rate_msps() * (1.0 + imp_.clock_ppm * 1e-6);
  for (const Jump& j : imp_.jumps) {
    if (double(j.at) <= pos) pos += double(j.samples);
  }
  return pos;
}

namespace {

// The OSD of "osd": "grid": a '+' at every fifth column of every third row
// of the 50 x 18 grid, and a line of text in the middle row.
const std::vector<OsdRow>& osd_grid() {
  static const std::vector<OsdRow> rows = [] {
    std::vector<OsdRow> out;
    const std::string text = "TOVARIN DEMO  HDZERO R1";
    for (int r = 0; r < 18; ++r) {
      OsdRow row;
      row.kind = 1;
      row.row = r;
      row.glyph.assign(50, 0);
      if (r % 3 == 0) {
        for (int c = 0; c < 50; c += 5) row.glyph[size_t(c)] = '+';
      }
      if (r == 8) {
        for (size_t k = 0; k < text.size(); ++k) row.glyph[14 + k] = text[k] == ' ' ? 0 : uint16_t(text[k]);
      }
      out.push_back(row);
    }
    return out;
  }();
  return rows;
}

// The transmitter on the scene's air: its channel frequency is "mhz", the
// centre subcarrier one spacing above it.
class HdzTxEmitter final : public BasicEmitter {
 public:
  HdzTxEmitter(const nlohmann::json& object, uint64_t seed) {
    Params params(object);
    take_common(params);
    Config config;
    config.seed = seed ^ uint64_t(params.number("seed", 0));
    const std::string name = params.text("mode", "720p60");
    config.mode = -1;
    for (int m = 0; m < 6; ++m) {
      if (name == kModes[m].name) config.mode = m;
    }
    if (config.mode < 0) bad_value("mode", "must be one of the six HDZero mode names");
    const double ppm = within("ppm", params.number("ppm", 0), -1000, 1000);
    carrier_hz_ = within("carrier_hz", params.number("carrier_hz", 0), -1e6, 1e6);
    config.status_on = params.boolean("status", true);
    const std::string osd = params.text("osd", "none");
    if (osd != "none" && osd != "grid") bad_value("osd", "must be \"none\" or \"grid\"");
    config.status_code = int(within("status_code", params.number("status_code", -1), -1, 255));
    config.centre_pilot = params.boolean("centre_pilot", false);
    config.kind_phase = int(within("kind_phase", params.number("kind_phase", 0), 0, 3));
    params.finish();
    config.keep_frames = 1;
    config.keep_symbols = 16;
    config.keep_placement = false;  // nobody reads the air's ground truth
    tx_ = std::make_unique<Transmitter>(config);
    std::function<void()> before_symbol;
    if (osd == "grid") {
      // The grid goes out again whenever the last copy has left, so that a
      // receiver that starts listening late still fills its OSD.
      before_symbol = [this] {
        if (tx_->link().osd_rows_waiting() == 0) {
          for (const OsdRow& row : osd_grid()) tx_->link().send_osd(row);
        }
      };
    }
    buffer_ = std::make_unique<NativeBuffer>(*tx_, std::move(before_symbol));
    resampler_ = std::make_unique<Resampler>(tx_->rate_msps() * 1e6, emitter_ppm(ppm));
  }

  double half_width_hz() const override {
    const double spacing = tx_->rate_msps() * 1e6 / kFftSize;
    return (kUsedHalf + 1.5) * spacing + 0.05 * tx_->rate_msps() * 1e6;
  }

  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    const double df = hz_ - request.centre_hz + carrier_hz_;
    auto fill = [this](int64_t n0, size_t count, std::complex<double>* x) { buffer_->fill(n0, count, x); };
    resampler_->render(request, df, amplitude(), fill, out);
  }

 private:
  std::unique_ptr<Transmitter> tx_;
  std::unique_ptr<NativeBuffer> buffer_;
  std::unique_ptr<Resampler> resampler_;
  double carrier_hz_ = 0;
};

}  // namespace

void register_hdz_tx() {
  register_emitter("hdz_tx", [](const nlohmann::json& p, uint64_t seed) {
    return std::make_unique<HdzTxEmitter>(p, seed);
  });
}

}  // namespace sim::hdz_tx
