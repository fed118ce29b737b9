// The HDZero front end: construction, the intake of samples into the rings,
// the hand-over of events to the equalizer, and the status.  push,
// push_resampled and push_sync run on the thread that feeds the front end
// ("hdz front end" in a watch, the caller's in a scan's try); status() is
// read from any thread.
#include "hdz/frontend.h"

#include "hdz/fft.h"
#include "hdz/frontend_parts.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <cassert>

namespace hdz {

using namespace frontend_parts;

namespace {

// The layout's working tables, built once before main() and only read
// afterwards.
struct LayoutTables : Layout {
  LayoutTables() : Layout{} {
    for (int m = 0; m < 24; ++m) pilot_bin[m] = PILOTS[m] + kCentreBin;
    for (int g = 0; g < kGridPositions; ++g) grid_bin[g] = kFirstUsedBin + 8 * g;
    data_count = common_count = 0;
    for (int i = 0; i < 1024; ++i) {
      // a is the carrier's distance from the centre bin, negative below it. The grid test counts
      // in eights from the lower band edge, so a = -kUsedHalf is a grid position and so is a =
      // -kUsedHalf + 8.
      const int a = i - kCentreBin;
      const bool in_band = std::abs(a) <= kUsedHalf;
      const bool grid = in_band && (a + kUsedHalf) % 8 == 0;
      used[i] = in_band;
      // Carriers exclude the 23 offsets -11..11 around the centre as well as the continual pilots;
      // data then also drops the grid positions.
      carrier[i] = in_band && std::abs(a) >= 12 && !detail::is_continual_pilot(a);
      data[i] = carrier[i] && !grid;
      // Common cells are those DATA_CELL marks in all four kinds, so they can be read as data
      // without knowing a symbol's kind.
      common[i] = DATA_CELL[0][i] && DATA_CELL[1][i] && DATA_CELL[2][i] && DATA_CELL[3][i];
      data_count += data[i];
      common_count += common[i];
      data_weight[i] = data[i] ? 1.0f : 0.0f;
      common_weight[i] = common[i] ? 1.0f : 0.0f;
    }
    band_count = 0;
    for (int a = -kUsedHalf; a <= kUsedHalf; ++a) {
      // The twelve offsets -8..3 are left out here; the next loop collects them without 0, which
      // gives eleven centre offsets.
      if (a < -8 || a > 3) band_offsets[band_count++] = a;
    }
    centre_count = 0;
    for (int a = -8; a <= 3; ++a) {
      if (a != 0) centre_offsets[centre_count++] = a;
    }
    for (int k = 0; k < 4; ++k) {
      int n = 0;
      // The walk runs from the top bin down because a cell's rank picks its code: the highest data
      // bin of kind k is cells[k][0] and takes XOR_SEQUENCE[0]. cells is indexed by rank but
      // xor_code by bin, and reversing the walk would pair every code with the wrong cell.
      for (int i = 1023; i >= 0; --i) {
        if (DATA_CELL[k][i] && std::abs(i - kCentreBin) <= kUsedHalf) {
          cells[k][n] = static_cast<uint16_t>(i);
          xor_code[k][i] = XOR_SEQUENCE[static_cast<size_t>(n)];
          ++n;
        }
      }
      cell_count[k] = n;
    }
  }
};

const LayoutTables kLayoutTables;

}  // namespace

namespace frontend_parts {
Layout const& LAY = kLayoutTables;
}  // namespace frontend_parts

Layout const& layout() { return kLayoutTables; }

// Any antenna count other than 2 becomes 1, and a window below 1 counts as 1. A window of 4 gives
// a history of 16 symbols and an eq_delay of 7. The factor 976.5625 is 1e6 / 1024, which turns
// megasamples per second into the carrier spacing of a 1024-point transform.
FrontEnd::FrontEnd(double offset, int window, int ants, Band bd)
    : band(bd),
      rate(bd == Band::narrow ? 17'000'000.0 : 27'000'000.0),
      spacing_hz(rate_msps(bd) * 976.5625),
      offset_hz(offset),
      history(4 * std::max(window, 1)),
      antennas(ants == 2 ? 2 : 1),
      eq_delay(2 * std::max(window, 1) - 1),
      resampler_a(offset, bd),
      resampler_b(offset, bd) {
  const int L = rate_msps(bd);
  // Room for the output of one full block at L samples out per 40 in, with two to spare. push
  // relies on this as an upper bound when it lets the resampler write directly into a ring.
  const size_t piece = static_cast<size_t>(L * Resampler::kBlock / 40 + 2);
  const bool two = antennas == 2;
  if (two) {
    resampler_a.remove_dc = true;
    resampler_b.remove_dc = true;
  }
  resampled_a.resize(piece);
  ring_a.assign(kRing, {});
  pilot_ref_a.assign(24, {});
  eq_ring.assign(static_cast<size_t>(eq_delay + 1), EqIn{});
  pilot_hist_a.assign(static_cast<size_t>(history * kPilotsPerKind), {});
  kind_hist.assign(static_cast<size_t>(history), 0);
  pilot_sum_a.assign(kGridPositions, {});
  pilot_count.assign(kGridPositions, 0);
  wrap_buf.resize(kFftSize);
  eq_cells.assign(kFftSize, {});
  bins_re_a.assign(kFftSize, 0.0f);
  bins_im_a.assign(kFftSize, 0.0f);
  ramp_cos.assign(kFftSize, 0.0f);
  ramp_sin.assign(kFftSize, 0.0f);
  acq_power.assign(kFftSize, 0.0);
  if (two) {
    resampled_b.resize(piece);
    ring_b.assign(kRing, {});
    pilot_ref_b.assign(24, {});
    pilot_hist_b.assign(static_cast<size_t>(history * kPilotsPerKind), {});
    pilot_sum_b.assign(kGridPositions, {});
    bins_re_b.assign(kFftSize, 0.0f);
    bins_im_b.assign(kFftSize, 0.0f);
  }

  std::fill(std::begin(kinds.quality), std::end(kinds.quality), 0.258f);
  kinds.median = 0.258f;
  // The all-ones symbol number marks each slot as empty, since 0 is a valid symbol number.
  kinds.powers.assign(static_cast<size_t>(eq_delay + 3), SymbolKinds::Power{~uint64_t{0}, 0.0f});
  eq_pending.assign(static_cast<size_t>(eq_delay + 1), Pending{nullptr, 0});
  mode_vote = ModeVote{&k720p60, false, 0, {}};
  // The narrow band starts with its mode told, so mode_in_use() ignores the vote there; the wide
  // band starts from an unsettled vote for k720p60.
  told = bd == Band::narrow ? &k540p60 : nullptr;
  Mode const& m = told ? *told : k720p60;
  // Published here so that status() has a mode to report before anything has been received.
  mode_out = &m;
  picture_start = PictureStart{{}, m.fixed_start == 0, m.first_data, m.first_data, 0, 0};
  start_slots = 127;
  chan_a = Channel{};
  chan_b = Channel{};
  frame.assign(kMaxFrameBytes, 0);
  link = DataLink{};
}

Mode const& FrontEnd::mode_in_use() const { return told ? *told : *mode_vote.current; }

// n counts complex samples, so the interleaved pointers move by 2 * m. Both antennas are resampled
// in equal blocks and written advances by A's count alone, so the two resamplers must stay in
// step.
void FrontEnd::push(int16_t const* a, size_t n, Callback const& callback, int16_t const* b) {
  // One antenna takes b only when built for two: the rings for B exist only
  // then.
  assert((b != nullptr) == (antennas == 2));
  if (antennas != 2) b = nullptr;  // without a debug check, never write B's absent buffers
  while (n > 0) {
    const size_t m = std::min<size_t>(n, Resampler::kBlock);
    const auto t0 = Clock::now();
    // Where the ring has room for the most a block can give, the resampler
    // writes straight into it; only a block that may cross the ring's end
    // goes through the piece buffers.
    const size_t at = static_cast<size_t>(written & kRingMask);
    if (at + resampled_a.size() <= kRing) {
      const size_t got = resampler_a.process(a, m, ring_a.data() + at);
      if (b) resampler_b.process(b, m, ring_b.data() + at);
      resample_seconds += seconds_since(t0);
      // written counts all samples ever stored and is never wrapped; only the ring index is
      // masked. It has to advance before run, which works on what the ring holds.
      written += got;
      run(callback);
      a += 2 * m;
      if (b) b += 2 * m;
      n -= m;
      continue;
    }
    const size_t got = resampler_a.process(a, m, resampled_a.data());
    if (b) resampler_b.process(b, m, resampled_b.data());
    resample_seconds += seconds_since(t0);
    ring_step(resampled_a.data(), b ? resampled_b.data() : nullptr, got, callback);
    a += 2 * m;
    if (b) b += 2 * m;
    n -= m;
  }
}

// Feeds at most one resampler piece at a time, so tracking or acquisition runs between pieces and
// a long input does not overwrite the ring before it has been looked at.
void FrontEnd::push_resampled(std::complex<float> const* a, size_t n, Callback const& callback,
                              std::complex<float> const* b) {
  assert((b != nullptr) == (antennas == 2));
  const size_t chunk = resampled_a.size();
  for (size_t done = 0; done < n;) {
    const size_t c = std::min(chunk, n - done);
    ring_step(a + done, b ? b + done : nullptr, c, callback);
    done += c;
  }
}

void FrontEnd::push_sync(std::complex<float> const* a, size_t n, std::vector<EqIn>& out,
                         std::complex<float> const* b) {
  // Tracking never hands this path's callback anything: the records carry
  // the symbols instead.
  static const Callback none;
  // A non-null eq_out sends events into records instead of the inline equalizer. It is cleared
  // afterwards because out belongs to the caller. New records are appended to whatever out already
  // holds.
  eq_out = &out;
  push_resampled(a, n, none, b);
  eq_out = nullptr;
}

void FrontEnd::push_sync_over(std::complex<float> const* a, size_t n, std::vector<EqIn>& out,
                              std::complex<float> const* b) {
  static const Callback none;
  eq_out = &out;
  eq_overwrite = true;
  eq_used = 0;
  push_resampled(a, n, none, b);
  // With 10 old records and 7 new ones this cuts out to 7; with 12 new ones, 10 were overwritten
  // and 2 appended, and eq_used is already 12.
  out.resize(eq_used);
  eq_overwrite = false;
  eq_out = nullptr;
}

// The reference holds only until the next call, as appending may move the vector's storage.
// Without zeroed, a reused record still carries its old symbol's values and an appended one is
// uninitialised, so the caller must set every field that will be read.
EqIn& FrontEnd::next_record(bool zeroed) {
  if (eq_overwrite && eq_used < eq_out->size()) {
    EqIn& r = (*eq_out)[eq_used++];
    if (zeroed) r = EqIn{};
    return r;
  }
  // Appended records are counted too, otherwise the final resize in push_sync_over would cut them
  // off.
  if (eq_overwrite) ++eq_used;
  return zeroed ? eq_out->emplace_back() : eq_out->emplace_back(EqIn::kUnset);
}

// n must not exceed kRing, since the copy wraps at most once. With written at 524,280 and n = 20,
// first is 8: eight samples fill the end and twelve go to the front.
void FrontEnd::ring_step(std::complex<float> const* a, std::complex<float> const* b, size_t n,
                         Callback const& callback) {
  const size_t at = static_cast<size_t>(written & kRingMask);
  const size_t first = std::min<size_t>(n, kRing - at);
  std::copy(a, a + first, ring_a.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(a + first, a + n, ring_a.begin());
  if (b && antennas == 2) {
    std::copy(b, b + first, ring_b.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(b + first, b + n, ring_b.begin());
  }
  written += n;
  run(callback);
}

// When tracking loses the lock, the search resumes within the same call on samples already in the
// ring. The loop ends once acquire finds nothing or tracking returns with the lock still held.
void FrontEnd::run(Callback const& callback) {
  if (locked) track(callback);
  while (!locked) {
    if (!acquire()) return;
    track(callback);
    if (locked) return;
  }
}

// With eq_out set, the event takes its place among the symbol records, so the equalizer meets it
// in stream order; otherwise it is applied at once.
void FrontEnd::eq_event(EqIn::Kind kind, unsigned value) {
  if (eq_out) {
    EqIn& r = next_record(true);
    r.kind = kind;
    r.symbol = value;
  } else {
    eq_apply(kind, value);
  }
}

// Each shared value is loaded on its own, so the fields may come from slightly different moments.
FrontEnd::Status FrontEnd::status() const {
  Status s{};
  s.locked = locked != 0;
  s.carrier_hz = cfo_hz + offset_hz + spacing_hz;
  // The factor is 1e6 / 1056, with 1056 samples to a symbol: a drift of 0.01 samples per symbol
  // reads as about 9.47 ppm.
  s.clock_ppm = drift * 946.969696969697;
  // Loaded once so that the sign test and the logarithm see the same value. The initial -1 means
  // no measurement and reports 0 dB; 0.01 gives -20 dB.
  const double ep = error_power;
  s.evm_db = ep < 0.0 ? 0.0 : 10.0 * std::log10(ep);
  s.frames = frames_done.load(std::memory_order_relaxed);
  s.dropped = frames_dropped.load(std::memory_order_relaxed);
  s.held = frames_held.load(std::memory_order_relaxed);
  for (int a = 0; a < antennas && a < 2; ++a) {
    const float p = ant_power[a].load(std::memory_order_relaxed);
    const float n = noise_level[a];
    // The logarithm needs both powers positive; without them, or without lock, the antenna reports
    // 0 dB.
    s.ant_snr_db[a] = s.locked && p > 0.0f && n > 0.0f ? 10.0f * std::log10(p / n) : 0.0f;
  }
  s.antennas = antennas;
  s.mode = mode_out.load(std::memory_order_relaxed);
  return s;
}

}  // namespace hdz
