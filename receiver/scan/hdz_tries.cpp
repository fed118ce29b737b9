#include "receiver/scan/hdz_tries.h"

#include <algorithm>
#include <cmath>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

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

// The conversion of a capture to 16-bit words: not a number becomes 0, the
// value is held to the converter's counts -2048..2047 (clamping before
// rounding gives the same counts, and infinities land on the ends), and
// halves round away from zero from two truncations, exact where adding 0.5
// is not (0.49999997f + 0.5f is 1.0f): trunc(2v) - trunc(v) is round(v) for
// every v in range. The compiler keeps the scalar loop's NaN test as a
// branch, so sixteen values at a time are converted with SSE2 and the
// scalar loop takes the rest.
int16_t to_word(float v) {
  if (v != v) return 0;
  v = std::min(std::max(v, -2048.0f), 2047.0f);
  const int whole = static_cast<int>(v);
  const int twice = static_cast<int>(v + v);
  return static_cast<int16_t>((twice - whole) * 16);
}

void to_words(float const* parts, int16_t* words, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-2048.0f);
  const __m128 hi = _mm_set1_ps(2047.0f);
  auto counts = [lo, hi](__m128 v) {
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    v = _mm_min_ps(_mm_max_ps(v, lo), hi);
    const __m128i whole = _mm_cvttps_epi32(v);
    const __m128i twice = _mm_cvttps_epi32(_mm_add_ps(v, v));
    return _mm_slli_epi32(_mm_sub_epi32(twice, whole), 4);
  };
  // The capture is read once and is not in the cache: each line is asked
  // for 4 KB ahead of its use.
  constexpr size_t kAhead = 1024;
  for (; i + 16 <= n; i += 16) {
    if (i + kAhead < n) _mm_prefetch(reinterpret_cast<char const*>(parts + i + kAhead), _MM_HINT_T0);
    for (size_t k = i; k < i + 16; k += 8) {
      const __m128i c0 = counts(_mm_loadu_ps(parts + k));
      const __m128i c1 = counts(_mm_loadu_ps(parts + k + 4));
      // -32768..32752: the saturating pack keeps every value.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(words + k), _mm_packs_epi32(c0, c1));
    }
  }
#endif
  for (; i < n; ++i) words[i] = to_word(parts[i]);
}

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
  to_words(reinterpret_cast<float const*>(iq.data() + from), words, 2 * (to - from));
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
  const size_t n = std::min(iq.size(), kScored);
  std::vector<int16_t> words(2 * std::max(n, kPiece));
  convert(iq, 0, n, words.data());
  auto sample = [&words](size_t i) { return std::complex<float>(words[2 * i], words[2 * i + 1]); };
  const double wide = hdz::prefix_score(n, hdz::Band::wide, sample);
  const double narrow = hdz::prefix_score(n, hdz::Band::narrow, sample);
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
    fe->push(words.data(), n, none);
    for (size_t at = n; at < iq.size(); at += kPiece) {
      const size_t m = std::min(kPiece, iq.size() - at);
      convert(iq, at, at + m, words.data());
      fe->push(words.data(), m, none);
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
