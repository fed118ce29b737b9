#pragma once
// The HDZero demodulator: sample rings at the OFDM rate, acquisition of the
// symbol timing and carrier offset, symbol tracking, and the hand-over of
// each symbol's cells to the equalizer, either inline (single-thread path,
// `push`) or as EqIn records for an equalizer thread (`push_sync`).

#include <atomic>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "hdz/blocks.h"
#include "hdz/datalink.h"
#include "hdz/modes.h"

namespace hdz {

// A value shared with another thread: single-word atomic, relaxed, so that
// status readers see whole values without ordering anything else.
template <class T>
class Relaxed {
 public:
  Relaxed(T v = T()) : value(v) {}
  Relaxed(Relaxed const& o) : value(T(o)) {}
  Relaxed& operator=(T v) {
    value.store(v, std::memory_order_relaxed);
    return *this;
  }
  Relaxed& operator=(Relaxed const& o) { return *this = T(o); }
  operator T() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value;
};

// One record per tracked symbol or event, front end to equalizer.
struct EqIn {
  enum Kind : uint8_t { kSymbol = 0, kLock = 1, kUnlock = 2, kMoved = 3 };

  // A record is 16.5 KB: tracking makes its records without zeroing them
  // (EqIn(kUnset)) and clears only the fields a symbol leaves unwritten;
  // EqIn{} still gives a zeroed one.
  struct Unset {};
  static constexpr Unset kUnset{};
  EqIn() = default;
  explicit EqIn(Unset) {}

  Kind kind;
  uint8_t eq_kind;        // scattered-pilot kind of the symbol eq_delay older
  uint64_t symbol;        // symbol number, or the event's value
  float pilot_re[112];    // antenna A's squared scattered pilots, summed
  float pilot_im[112];
  float pilot_count[112];
  std::complex<float> cells_a[889];  // bins 69..957, phase line removed
  uint8_t antennas;
  float raw_power;        // sum of |cell|^2 over the cells of both antennas
  float dc_bins;          // zero frequency of the stream, in spacings from bin 513
  float noise[2];         // two antennas only
  float pilot_b_re[112];  // two antennas only
  float pilot_b_im[112];
  std::complex<float> cells_b[889];
};

// Per-symbol history the framer reads.
struct SymbolKinds {
  struct Shares {
    float inner;
    float own_inner;
    float axis;
  };
  struct Power {
    uint64_t symbol;  // all ones: none
    float power;
  };

  float quality[128];
  float median;
  std::vector<Power> powers;

  // The raw power of a symbol against the middle two of the four symbols
  // around it; -1 when it cannot be formed.
  float loudness(uint64_t symbol) const;
};

struct ModeVote {
  Mode const* current;
  bool settled;
  int agree;
  int votes[6];

  // One frame's suggestion; true when it switched `current`.
  bool told(Mode const& mode);
};

struct PictureStart {
  static constexpr int KEPT = 15;

  int16_t hist[15];
  bool measuring;
  int floor;
  int start;
  int run;
  uint32_t count;

  // Records a measured picture start (symbols from the frame start).
  void began(int offset);
};

// True when `distance` symbols are a whole number of frames of some mode of
// the band.
bool whole_frames(uint64_t distance, Band band);

// The channel estimate of one antenna from its averaged squared scattered
// pilots: grid magnitudes (113) and phasors (112), per-bin coefficients and
// weights (896, index bin - 69; weight may be null).  Every copy (isa)
// gives the same bits.
void channel_gain(float const* pilot_re, float const* pilot_im, float const* pilot_count,
                  float dc_bins, Band band, float* magnitude, float* cosine, float* sine,
                  float* coef_re, float* coef_im, float* weight, Isa isa = fast_isa());

class FrontEnd {
 public:
  using Callback =
      std::function<void(uint8_t const* data, size_t bytes, Mode const& mode, int from_row, int to_row)>;

  struct Equalized {
    float scale_low;
    float scale_high;
    float error_sum;
    SymbolKinds::Shares shares;
  };

  struct SecondIn {
    std::complex<float> const* cells_b;
    float const* pilot_b_re;
    float const* pilot_b_im;
    float const* noise;
  };

  struct Status {
    bool locked;
    double carrier_hz;
    double clock_ppm;
    double evm_db;
    uint64_t frames;
    uint64_t dropped;
    uint64_t held;
    float ant_snr_db[2];
    int antennas;
    Mode const* mode;
  };

  // A channel estimate of one antenna.
  struct Channel {
    float magnitude[113];
    float cosine[112];
    float sine[112];
    float coef_re[896];
    float coef_im[896];
    float weight[896];
  };

  struct Pending {
    EqIn const* record;
    uint64_t symbol;
  };

  static constexpr uint64_t kRing = 524'288;
  static constexpr uint64_t kRingMask = kRing - 1;
  static constexpr uint64_t kAcquireSpan = 212'256;  // 201 symbols
  static constexpr uint64_t kSearchStep = 105'600;   // 100 symbols
  static constexpr uint64_t kLongestLag = 262'144;

  FrontEnd(double offset_hz, int window, int antennas, Band band);

  void push(int16_t const* a, size_t n, Callback const& callback, int16_t const* b = nullptr);
  void push_resampled(std::complex<float> const* a, size_t n, Callback const& callback,
                      std::complex<float> const* b = nullptr);
  void push_sync(std::complex<float> const* a, size_t n, std::vector<EqIn>& out,
                 std::complex<float> const* b = nullptr);
  // As push_sync, but out's records are overwritten from the first on and
  // out is left holding exactly the new ones: a spent batch handed back is
  // refilled without its 16.5 KB records being built and zeroed again.
  void push_sync_over(std::complex<float> const* a, size_t n, std::vector<EqIn>& out,
                      std::complex<float> const* b = nullptr);
  void run(Callback const& callback);
  bool acquire();
  bool cp_start(uint64_t from, int symbols, int& start, std::complex<double>& corr) const;
  std::pair<int, double> fft_symbol(double pos);
  // The integer carrier offset in bins (-6..+6) that the power spectrum in
  // acq_power shows, with the mean powers of the band and of its empty
  // centre at that offset.
  int integer_offset(double* band_mean = nullptr, double* centre_mean = nullptr) const;

  void track(Callback const& callback);
  void fresh_symbols();
  bool move_window(int by);
  bool prefix_move(int& by) const;
  void unlock();
  void eq_event(EqIn::Kind kind, unsigned value);
  void eq_apply(EqIn::Kind kind, unsigned value);
  // The next record of eq_out: a spare one when overwriting, else a new one
  // at its end; zeroed, or with its fields left as they were.
  EqIn& next_record(bool zeroed);

  void equalize(std::vector<EqIn>&& batch, Callback const& callback,
                std::vector<std::vector<EqIn>>& spent);
  void equalize_in(EqIn const& record, Callback const& callback);
  Equalized equalize_symbol(uint64_t symbol, std::complex<float> const* cells, float const* pilot_re,
                            float const* pilot_im, float const* pilot_count, SecondIn const* second,
                            float dc_bins);
  void count_unread(uint64_t symbol, SymbolKinds::Shares const& shares);

  // Block rows [from, to) of the open frame ready for the decoder, packed
  // as from | to << 32; equal halves: nothing.
  uint64_t frame_symbol(uint64_t symbol, int kind, Equalized const& eq);
  void start_frame(uint64_t symbol, bool data_like);
  void take_cells(int kind, float const* scale);
  bool told_by_status();
  void mode_changed();

  Status status() const;

  // Members in the order of the design; most are read by tests directly.
  Band band;
  double rate;
  double spacing_hz;
  double offset_hz;
  int history;
  int antennas;
  int eq_delay;
  Resampler resampler_a, resampler_b;
  std::vector<std::complex<float>> resampled_a, resampled_b;
  std::vector<std::complex<float>> ring_a, ring_b;
  uint64_t written = 0;
  uint64_t search_pos = 0;
  Relaxed<uint8_t> locked = 0;
  double symbol_pos = 0.0;
  Relaxed<double> drift = 0.0;
  Relaxed<double> cfo_hz = 0.0;
  double mix_phase = 0.0, mix_pos = 0.0;
  double last_phase = 0.0, last_pos = 0.0;
  uint8_t refs_set = 0;
  std::vector<std::complex<float>> pilot_ref_a, pilot_ref_b;
  int weak_run = 0;
  uint64_t symbols = 0;
  std::vector<EqIn> eq_ring;
  std::vector<std::complex<float>> pilot_hist_a, pilot_hist_b;
  std::vector<uint8_t> kind_hist;
  float kind_votes[4] = {};
  std::vector<std::complex<double>> pilot_sum_a, pilot_sum_b;
  std::vector<int> pilot_count;
  Relaxed<float> noise_level[2] = {0.0f, 0.0f};
  std::vector<std::complex<float>> wrap_buf;
  std::vector<std::complex<float>> eq_cells;
  std::vector<float> bins_re_a, bins_re_b, bins_im_a, bins_im_b;
  std::vector<float> ramp_cos, ramp_sin;
  std::vector<double> acq_power;
  double eq_power = 0.0;
  uint64_t frame_progress_at = 0;
  uint64_t frames_done_seen = 0;
  std::vector<EqIn>* eq_out = nullptr;
  bool eq_overwrite = false;  // push_sync_over: records of eq_out from eq_used on are spare
  size_t eq_used = 0;

  // Equalizer, framer and data-link state.
  SymbolKinds kinds;
  int plain_run = 0;
  std::vector<Pending> eq_pending;
  std::deque<std::vector<EqIn>> eq_batches;
  uint8_t eq_ready = 0;
  uint8_t frame_open = 0;
  uint64_t frame_start = 0;
  uint8_t had_start = 0;
  ModeVote mode_vote;
  Mode const* told = nullptr;
  int short_gaps = 0;
  int long_starts = 0;
  Mode const* spaced = nullptr;
  uint8_t spacing_fits = 0;
  PictureStart picture_start;
  uint32_t start_slots = 127;
  int predicted_run = 0;
  uint8_t free_start = 0;
  uint8_t candidate_seen = 0;
  uint64_t candidate_at = 0;
  uint8_t predicted = 0;
  int frame_symbols = 0;
  int frame_noisy = 0;
  int frame_quiet = 0;
  uint64_t status_seen = 0;
  Channel chan_a, chan_b;
  std::vector<uint8_t> frame;
  // False where nobody reads the pictures (a scan's try): frames are still
  // counted and the data link still read, but the cells' bytes are not
  // gathered into `frame`.
  bool gather_cells = true;
  uint64_t filled = 0;
  int part_rows = 0;
  int rows_done = 0;
  int part_symbols = 0, part_quiet = 0;
  DataLink link;

  // Which copy of the equalizer's cell loops runs; both give the same bits.
  Isa isa = fast_isa();

  double resample_seconds = 0.0;
  double track_seconds = 0.0;
  double equalize_seconds = 0.0;
  std::atomic<uint64_t> frames_done{0}, frames_dropped{0}, frames_held{0};
  Relaxed<double> error_power = -1.0;
  std::atomic<Mode const*> mode_out{nullptr};
  std::atomic<float> ant_power[2] = {0.0f, 0.0f};
  int good_run = 0;
  std::atomic<int> timing_requests{0};
  uint32_t timing_requests_seen = 0;
  uint32_t window_moves = 0;
  uint32_t moves_at_lock = 0;
  uint32_t watched_move = 0;
  int bad_run = 0;
  uint64_t settle_until = 0;
  std::atomic<uint32_t> bad_move{0};

 private:
  void ring_step(std::complex<float> const* a, std::complex<float> const* b, size_t n,
                 Callback const& callback);
  void deliver(uint64_t rows, Callback const& callback);

 public:
  // told when set, else the mode the vote found.
  Mode const& mode_in_use() const;
};

}  // namespace hdz
