#include "receiver/scan/hdz_tries.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "hdz/blocks.h"
#include "hdz/frontend.h"
#include "receiver/log.h"
#include "receiver/scan/channels.h"

namespace zk {

namespace {

constexpr float kUnknown = -1000.0f;
constexpr float kStrongDb = 6.0f;
constexpr double kSpanHz = 10e6;        // each side of the channel
constexpr size_t kScored = 131'072;     // what the band probe of a watch scores too
constexpr int kWindow = 8;
constexpr size_t kPiece = 16 * hdz::Resampler::kBlock;  // samples converted at a time

}  // namespace

bool hdz_worth_trying(std::vector<float> const& levels) {
  size_t known = 0;
  size_t strong = 0;
  for (float v : levels) {
    if (!(v > kUnknown)) continue;
    ++known;
    if (v >= kStrongDb) ++strong;
  }
  if (known == 0) return true;
  // The product in single precision: 24 of 41 falls short (24.6), 25 does not.
  return static_cast<float>(strong) >= 0.6f * static_cast<float>(known);
}

std::vector<HdzTry> hdz_tries(BandMap const& map) {
  std::vector<HdzTry> tries;
  for (HdzChannel const& c : kHdzChannels) {
    const std::vector<float> levels = map.get(c.hz - kSpanHz, c.hz + kSpanHz);
    if (!hdz_worth_trying(levels)) continue;
    std::vector<float> known;
    for (float v : levels) {
      if (v > kUnknown) known.push_back(v);
    }
    float level = 0.0f;
    if (!known.empty()) {
      // The upper median: of an even count, the higher of the middle two.
      auto mid = known.begin() + static_cast<std::ptrdiff_t>(known.size() / 2);
      std::nth_element(known.begin(), mid, known.end());
      level = *mid;
    }
    tries.push_back({c.name, c.hz, level});
  }
  return tries;
}

hdz::Band hdz_try_band(double wide_score, double narrow_score) {
  const bool clear = std::max(wide_score, narrow_score) >= 0.24 && std::abs(wide_score - narrow_score) >= 0.14;
  return clear && narrow_score > wide_score ? hdz::Band::narrow : hdz::Band::wide;
}

namespace {

// Samples from..to of the capture as 16-bit words.
void convert(std::vector<std::complex<float>> const& iq, size_t from, size_t to, int16_t* words) {
  // A complex float is two floats, real part first, by the language's rule.
  hdz::capture_words(reinterpret_cast<float const*>(iq.data() + from), words, 2 * (to - from));
}

}  // namespace

std::vector<int16_t> hdz_try_samples(std::vector<std::complex<float>> const& iq) {
  std::vector<int16_t> words(2 * iq.size());
  convert(iq, 0, iq.size(), words.data());
  return words;
}

std::optional<Pilot> try_hdz(HdzTry const& t, std::vector<std::complex<float>> const& iq, double centre_hz,
                             int64_t t_ms) {
  // The capture is converted piece by piece as the front end takes it, so
  // that the words are still in the cache when it reads them; only the
  // scored head is kept whole.
  // Every word is written before it is read: the buffer is not cleared.
  const size_t n = std::min(iq.size(), kScored);
  const auto buffer = std::make_unique_for_overwrite<int16_t[]>(2 * std::max(n, kPiece));
  int16_t* const words = buffer.get();
  convert(iq, 0, n, words);
  const double wide = hdz::prefix_score_words(words, n, hdz::Band::wide);
  const double narrow = hdz::prefix_score_words(words, n, hdz::Band::narrow);
  const hdz::Band band = hdz_try_band(wide, narrow);

  const double offset_hz = t.hz - centre_hz;
  hdz::FrontEnd::Status status{};
  {
    // The front end holds rings of several megabytes: on the heap, and gone
    // before the pilot is handed on.
    auto fe = std::make_unique<hdz::FrontEnd>(offset_hz, kWindow, 1, band);
    fe->gather_cells = false;  // the try wants the lock and the error, no pictures
    // The front end works in blocks of its resampler's 4096 samples from the
    // first one on: pieces of whole blocks give it the same calls as the
    // capture in one.
    const hdz::FrontEnd::Callback none = [](uint8_t const*, size_t, hdz::Mode const&, int, int) {};
    fe->push(words, n, none);
    for (size_t at = n; at < iq.size(); at += kPiece) {
      const size_t m = std::min(kPiece, iq.size() - at);
      convert(iq, at, at + m, words);
      fe->push(words, m, none);
    }
    status = fe->status();
  }
  const bool narrow_band = band == hdz::Band::narrow;
  logf(kInfo, "scan: HDZero %s %.0f MHz (carrier %+.2f MHz of the centre%s) -> %s evm %.1f dB", t.name.c_str(),
       t.hz / 1e6, offset_hz / 1e6, narrow_band ? ", narrow band" : "", status.locked ? "HDZERO" : "no lock",
       status.evm_db);
  if (!status.locked) return std::nullopt;

  Pilot p;
  p.mhz = t.hz / 1e6;
  p.kind = Kind::hdzero;
  p.name = t.name;
  p.std = "HDZero";
  p.snr = t.level;
  p.lock = 0.0f;
  p.evm = static_cast<float>(status.evm_db);
  p.band = static_cast<int32_t>(band);
  p.t_ms = t_ms;
  return p;
}

}  // namespace zk
