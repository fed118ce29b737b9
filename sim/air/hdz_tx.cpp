/*
 * Builds an HDZero transmitter's signal symbol by symbol as complex samples and keeps records of
 * what was sent. The constructor checks the settings, fixes the amplitude scale and encodes a
 * fixed picture if there is one. After that each symbol is either rendered or skipped; both ways
 * open frames, choose the symbol's role and advance the same counters and link bit stream, so a
 * skip leaves the stream where rendering would. Random content comes from hashes of the key and
 * the symbol or frame number, not from a running generator.
 */
#include "sim/air/hdz_tx.h"

#include "sim/air/fft.h"
#include "sim/air/rng.h"
#include "sim/air/simd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string_view>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace sim::hdz_tx {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Built on the first call and then shared; C++ makes the initialisation of a local static
// thread-safe.
const Fft& inverse_fft() {
  static const Fft fft(kFftSize);
  return fft;
}

// e^(j 2 pi k / 1024): the oscillator that lifts a = 0 one spacing up.
const std::vector<std::complex<double>>& lift() {
  static const std::vector<std::complex<double>> table = [] {
    std::vector<std::complex<double>> t(kFftSize);
    for (int k = 0; k < kFftSize; ++k) t[size_t(k)] = std::polar(1.0, kTwoPi * k / kFftSize);
    return t;
  }();
  return table;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The air's one switch for its wide copies, which tests turn off to
// compare them with the plain loops.
bool has_avx2() { return air_avx2(); }

// scale_mix two samples a register, each lane with the scalar products and
// sums (never fused): the same values.
__attribute__((target("avx2"))) void scale_mix_avx2(const std::complex<double>* w, const std::complex<double>* osc,
                                                    double scale, size_t n, std::complex<double>* out) {
  // The standard lets an array of std::complex<double> be read as doubles in the order re, im. The
  // loads and stores are unaligned, so the pointers need no special alignment.
  const double* x = reinterpret_cast<const double*>(w);
  const double* z = reinterpret_cast<const double*>(osc);
  double* y = reinterpret_cast<double*>(out);
  const __m256d s = _mm256_set1_pd(scale);
  size_t k = 0;
  // An odd n leaves one sample for the scalar loop: with n = 5 this loop takes k = 0 and 2, and
  // the tail takes k = 4.
  for (; k + 2 <= n; k += 2) {
    const __m256d a = _mm256_mul_pd(s, _mm256_loadu_pd(x + 2 * k));
    // movedup repeats zr and permute 0xF repeats zi, while permute 0x5 swaps ar and ai. addsub
    // then subtracts in the real lanes and adds in the imaginary ones.
    const __m256d zv = _mm256_loadu_pd(z + 2 * k);
    // (ar zr - ai zi, ai zr + ar zi)
    _mm256_storeu_pd(y + 2 * k, _mm256_addsub_pd(_mm256_mul_pd(a, _mm256_movedup_pd(zv)),
                                                 _mm256_mul_pd(_mm256_permute_pd(a, 0x5), _mm256_permute_pd(zv, 0xF))));
  }
  for (; k < n; ++k) out[k] = scale * w[k] * osc[k];
}
#endif

// out[k] = scale w[k] osc[k].
void scale_mix(const std::complex<double>* w, const std::complex<double>* osc, double scale, size_t n,
               std::complex<double>* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The test has to come at run time, as a processor without AVX2 cannot execute the wide copy.
  if (has_avx2()) {
    scale_mix_avx2(w, osc, scale, n, out);
    return;
  }
#endif
  for (size_t k = 0; k < n; ++k) out[k] = scale * w[k] * osc[k];
}

// The 16 constellation points and the descrambling sequence as plain
// tables, so that the per-cell loops below index them without a call.
struct CellTables {
  std::complex<double> point[16];
  uint8_t seq[1024];
  CellTables() {
    for (int c = 0; c < 16; ++c) point[c] = {code_point(c).re, code_point(c).im};
    // The qualified name is needed because the member seq hides the function of that name.
    for (int n = 0; n < 1024; ++n) seq[n] = hdz_tx::seq(n);
  }
};

const CellTables& cell_tables() {
  static const CellTables t;
  return t;
}

// The test card of a mode, encoded once for every transmitter of the
// process: copies of the air for render threads build theirs at once.
std::shared_ptr<const EncodedPicture> encoded_test_card(const Mode& mode) {
  static std::mutex mutex;
  static std::map<const Mode*, std::shared_ptr<const EncodedPicture>> cards;
  std::lock_guard<std::mutex> lock(mutex);
  // The key is the mode's address, so a mode must be passed as the same object each time to find
  // its card. Encoding runs under the lock, so a second thread waits for the card instead of
  // encoding it again.
  std::shared_ptr<const EncodedPicture>& card = cards[&mode];
  if (!card) card = std::make_shared<const EncodedPicture>(encode_picture(mode, test_card(mode.width, mode.height)));
  return card;
}

}  // namespace

uint8_t default_status_code(const Mode& mode) {
  for (const StatusCode& s : kStatusCodes) {
    if (std::string_view(s.name) == mode.name) return s.code;
  }
  return 0;
}

// A bad index leaves mode_ null, so that the body can throw before anything reads it. link_ starts
// with a default configuration and is replaced once the codes that depend on the mode are known.
Transmitter::Transmitter(const Config& config)
    : config_(config),
      mode_(config.mode >= 0 && config.mode < 6 ? &kModes[config.mode] : nullptr),
      link_(Link::Config{}),
      key_(stream_key(config.seed, "hdz_tx")),
      cells_(kFftSize),
      bins_(kFftSize),
      work_(kFftSize) {
  if (!mode_) throw std::invalid_argument("HDZero transmitter: mode index must be 0..5");
  const int slots = mode_->slots;
  // A negative long_slot selects the last slot: 3 when the mode has 4.
  if (config_.long_slot < 0) config_.long_slot = slots - 1;
  if (config_.long_slot >= slots) throw std::invalid_argument("HDZero transmitter: long_slot beyond slots");
  // Division rounded up: 823 bytes need 1, 824 need 2.
  const int cells = (mode_->frame_bytes() + 822) / 823;
  // Settled before the range check below, so the defaults are checked too. A mode with a fixed
  // start ignores the configured one.
  if (config_.picture_start < 0 || mode_->fixed_start) config_.picture_start = mode_->first_data;
  if (config_.picture_start < mode_->first_data ||
      config_.picture_start + cells > mode_->symbols) {
    throw std::invalid_argument("HDZero transmitter: picture start leaves no room for the picture");
  }
  if (config_.content == Config::Content::picture &&
      (config_.picture.width != mode_->width || config_.picture.height != mode_->height ||
       config_.picture.rgb.size() != size_t(mode_->width) * size_t(mode_->height) * 3)) {
    throw std::invalid_argument("HDZero transmitter: picture size differs from the mode's");
  }
  Link::Config lc;
  lc.status_on = config_.status_on;
  lc.status_code = config_.status_code >= 0 ? uint8_t(config_.status_code) : default_status_code(*mode_);
  lc.aspect_code = config_.aspect_code >= 0 ? uint8_t(config_.aspect_code)
                                            : mode_->aspect == 1 ? 0xAA : 0x55;
  lc.cell_amp = config_.link_amp;
  link_ = Link(lc);

  // Unit mean power for a symbol of data: pilots, link cells and kind-0 data.
  const double p2 = config_.pilot_amp * config_.pilot_amp;
  // Sums the power of 24 pilots, 3 link cells and the data cells, counted as 1 each. The loop adds
  // the kind-0 pilots among l = 0, 4, ... 108, leaving out continual positions, which the 24
  // already cover.
  double power = 24 * p2 + 3 * config_.link_amp * config_.link_amp + data_cells(0).count;
  for (int l = 0; l < 112; l += 4) {
    if (!is_continual(-kUsedHalf + 8 * l)) power += p2;
  }
  scale_ = 1.0 / std::sqrt(power);
  // For other content card_ stays null, and open_frame draws random bytes for each frame.
  if (config_.content == Config::Content::test_card) {
    card_ = encoded_test_card(*mode_);
  } else if (config_.content == Config::Content::picture) {
    card_ = std::make_shared<EncodedPicture>(encode_picture(*mode_, config_.picture));
  }
}

// The kind falls by one each symbol. With kind_phase 0, symbols 0, 1, 2, 3 have kinds 0, 3, 2, 1.
// A C++ remainder can be negative, hence the added 4: symbol 1 gives -1, then 3.
int Transmitter::kind_of(uint64_t n) const {
  return int(((int64_t(config_.kind_phase) - int64_t(n & 3)) % 4 + 4) % 4);
}

void Transmitter::random_qam(uint64_t n, int bin, std::complex<double>& x) const {
  x = cell_tables().point[hash3(key_, n, uint64_t(bin)) & 15];
}

void Transmitter::open_frame() {
  // The very first frame must not advance the number.
  if (next_ > 0) ++frame_;
  frame_first_ = next_;
  // One frame in every mode_->slots is a symbol longer: with 4 slots and long_slot 3, frames 3, 7,
  // 11 and so on.
  frame_len_ = mode_->symbols + (frame_ % uint64_t(mode_->slots) == uint64_t(config_.long_slot) ? 1 : 0);
  picture_start_ = config_.picture_start;
  placed_ = 0;
  FrameTruth f;
  f.frame = frame_;
  f.mode = mode_;
  f.first_symbol = frame_first_;
  f.length = frame_len_;
  f.picture_start = picture_start_;
  const size_t bytes = size_t(mode_->frame_bytes());
  if (card_) {
    f.picture = card_;
    f.bytes = card_->bytes;
  } else {
    f.bytes.resize(bytes);
    // Bit 62 keeps this hash input apart from plain frame numbers. Each byte holds a 4-bit code,
    // the content of one data cell.
    const uint64_t k = hash2(key_, frame_ | (uint64_t(1) << 62));
    for (size_t i = 0; i < bytes; ++i) f.bytes[i] = uint8_t(hash2(k, i) & 15);
  }
  if (config_.keep_placement) {
    f.byte_symbol.resize(bytes);
    f.byte_bin.resize(bytes);
  }
  // The newest entry is the running frame, which the symbol functions reach through back(), so
  // keep_frames must be at least 1.
  frame_truth_.push_back(std::move(f));
  while (frame_truth_.size() > config_.keep_frames) frame_truth_.pop_front();
}

Role Transmitter::begin_symbol(uint64_t& n, int& index, int& kind) {
  if (next_ == 0 || next_ - frame_first_ >= uint64_t(frame_len_)) open_frame();
  n = next_;
  index = int(n - frame_first_);
  kind = kind_of(n);
  // Taken after open_frame, which may have pushed a new entry.
  const FrameTruth& frame = frame_truth_.back();
  if (index < 3) return Role::start;
  if (index < picture_start_) return Role::gap;
  // Decided by the bytes left and not by a symbol count, since the number of data cells comes from
  // the list of the symbol's kind.
  if (placed_ < frame.bytes.size()) return Role::picture;
  return Role::filler;
}

void Transmitter::end_symbol(uint64_t n, int index, int kind, Role role) {
  SymbolTruth s;
  s.symbol = n;
  s.frame = frame_;
  s.index = index;
  s.kind = kind;
  s.role = role;
  s.native_pos = n * kSymbol;
  symbol_truth_.push_back(s);
  while (symbol_truth_.size() > config_.keep_symbols) symbol_truth_.pop_front();
  // The stream advances only here, so each begin_symbol needs its end_symbol.
  ++next_;
}

void Transmitter::skip_symbol() {
  uint64_t n;
  int index, kind;
  const Role role = begin_symbol(n, index, kind);
  // The link's bit stream runs on across every symbol.
  std::complex<double> link[3];
  link_.cells(n, link);
  if (role == Role::picture) {
    FrameTruth& frame = frame_truth_.back();
    const CellList& list = data_cells(kind);
    // The picture may end inside a symbol: with 500 bytes left and 800 cells, 500 are placed. The
    // role guarantees that placed_ is below the size, so the subtraction cannot wrap.
    const size_t placed = std::min(size_t(list.count), frame.bytes.size() - placed_);
    if (config_.keep_placement) {
      std::fill_n(frame.byte_symbol.begin() + std::ptrdiff_t(placed_), placed, n);
      for (size_t c = 0; c < placed; ++c) frame.byte_bin[placed_ + c] = uint16_t(list.bin[c]);
    }
    placed_ += placed;
  }
  end_symbol(n, index, kind, role);
}

// Writes kSymbol samples to out. The cells are first set by offset from the centre bin, then
// transformed, and last scaled and mixed up by one spacing.
void Transmitter::next_symbol(std::complex<double>* out) {
  uint64_t n;
  int index, kind;
  const Role role = begin_symbol(n, index, kind);
  FrameTruth& frame = frame_truth_.back();

  std::fill(cells_.begin(), cells_.end(), std::complex<double>{});
  const double amp = config_.pilot_amp;
  const bool scrambled = n >= config_.scramble_from && n < config_.scramble_to;
  for (int m = 0; m < 24; ++m) {
    std::complex<double> v = amp * kPilotSigns[m];
    // Turns the pilot by a random phase and keeps its amplitude. The altered key separates these
    // draws from the data draws, which also hash n with a small number.
    if (scrambled) v *= std::polar(1.0, kTwoPi * unit(hash3(key_ ^ 0x5C, n, uint64_t(m))));
    cells_[size_t(kCentreBin + kPilots[m])] = v;
  }
  // These pilots stand 32 offsets apart and shift by 8 with the kind: kind 1 takes l = 1, 5, 9,
  // which is 8, 40, 72 above -kUsedHalf. Four symbols in a row visit all 112 positions.
  for (int l = kind; l < 112; l += 4) {
    const int a = -kUsedHalf + 8 * l;
    if (is_continual(a)) continue;
    if (a >= -11 && a <= 3 && !config_.centre_pilot) continue;
    const double sign = (hash3(key_ ^ 0x9D, n, uint64_t(l)) & 1) ? 1.0 : -1.0;
    cells_[size_t(kCentreBin + a)] = amp * sign;
  }
  std::complex<double> link[3];
  link_.cells(n, link);
  for (int c = 0; c < 3; ++c) cells_[size_t(kCentreBin + kLinkOffsets[c])] = link[c];
  if (config_.fill_gap) {
    for (int a = -8; a <= 3; ++a) {
      if (a != 0) random_qam(n, kCentreBin + a, cells_[size_t(kCentreBin + a)]);
    }
  }

  const CellList& list = data_cells(kind);
  if (role == Role::gap) {
    // Divided by 20 because g is an amplitude: -20 dB gives 0.1. Only the phase is random in a gap
    // cell.
    const double g = std::pow(10.0, config_.gap_power_db / 20.0);
    for (int c = 0; c < list.count; ++c) {
      cells_[list.bin[c]] = std::polar(g, kTwoPi * unit(hash3(key_, n, list.bin[c])));
    }
  } else if (role == Role::picture) {
    const CellTables& tables = cell_tables();
    const uint8_t* bytes = frame.bytes.data();
    const size_t total = frame.bytes.size();
    std::complex<double>* cells = cells_.data();
    // Both branches produce the same cells; this one avoids the per-cell bookkeeping.
    if (!config_.keep_placement) {
      // The cells the picture fills, then random ones after its last byte.
      const int fill = int(std::min<size_t>(size_t(list.count), total - std::min(total, placed_)));
      for (int c = 0; c < fill; ++c) {
        // The sequence is indexed by the position in the list, not by the bin, and repeats after
        // 1024 cells. A byte of 9 with a sequence value of 3 selects point 10.
        cells[list.bin[c]] = tables.point[(bytes[placed_ + size_t(c)] ^ tables.seq[c & 1023]) & 15];
      }
      placed_ += size_t(fill);
      for (int c = fill; c < list.count; ++c) {
        cells[list.bin[c]] = tables.point[hash3(key_, n, uint64_t(list.bin[c])) & 15];
      }
    } else {
      for (int c = 0; c < list.count; ++c) {
        const int bin = list.bin[c];
        if (placed_ < frame.bytes.size()) {
          cells_[size_t(bin)] = tables.point[(frame.bytes[placed_] ^ tables.seq[c & 1023]) & 15];
          frame.byte_symbol[placed_] = n;
          frame.byte_bin[placed_] = uint16_t(bin);
          ++placed_;
        } else {
          random_qam(n, bin, cells_[size_t(bin)]);
        }
      }
    }
  } else {
    // Start symbols come here as well as filler, so their data cells are random too.
    for (int c = 0; c < list.count; ++c) random_qam(n, list.bin[c], cells_[size_t(list.bin[c])]);
  }

  // Offset a on transform bin a mod 1024; the oscillator moves it up one spacing.
  std::copy(cells_.begin() + kCentreBin, cells_.end(), bins_.begin());
  // Negative offsets go to the top of the transform's input, so a = -1 lands on bin 1023.
  std::copy(cells_.begin(), cells_.begin() + kCentreBin, bins_.begin() + (kFftSize - kCentreBin));
  inverse_fft().inverse(bins_.data(), work_.data());
  const auto& osc = lift();
  // The oscillator is indexed by the sample's position in the whole stream, so its phase runs on
  // unbroken from one symbol to the next.
  const uint64_t m0 = n * kSymbol;
  // The prefix (the transform's last samples), then the whole transform, in
  // pieces where neither the transform nor the oscillator wraps.
  int k = 0;
  while (k < kSymbol) {
    const int t = (k + kFftSize - kPrefix) & 1023;
    const int o = int((m0 + uint64_t(k)) & 1023);
    // Each of the three limits is at least 1 here, so every pass makes progress and the loop ends.
    const int run = std::min({kSymbol - k, kFftSize - t, kFftSize - o});
    scale_mix(work_.data() + t, osc.data() + o, scale_, size_t(run), out + k);
    k += run;
  }

  end_symbol(n, index, kind, role);
}

}  // namespace sim::hdz_tx
