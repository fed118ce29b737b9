#pragma once
// HDZero test transmitter: a full downlink at the OFDM rate (27 MS/s wide,
// 17 MS/s narrow) with its ground truth, for the receiver's tests.  Test
// equipment only; it shares nothing with the receiver, not even its tables.
//
// Choices the downlink's description leaves open, and why:
// - Symbol kinds: symbol n (counted from 0, continuously across frames) has
//   kind (K - n) mod 4, K = Config::kind_phase (0 by default).
// - Frame length: frame f lasts `symbols` + 1 symbols when f mod `slots` =
//   Config::long_slot (default slots - 1), else `symbols`: one long frame in
//   every `slots`, the last of each group.
// - Start symbols (0-2) and filler symbols (after the picture to the frame
//   end) carry random 16-QAM on their data cells, so the framer sees them as
//   data-like, as it sees the transmitter's own.
// - Gap symbols (3 to the picture start - 1; at least 13 in every mode) carry
//   unit-power cells of random phase on their data cells: off the 16-QAM
//   grid and spread round the circle, the framer finds them non-data-like
//   (no cell inside the inner square) yet readable (half the cells near the
//   axes).  Config::gap_power_db scales them for the negative cases.
// - Picture symbols: from the picture start (first_data; for "960x720p60"
//   Config::picture_start, 19 or later) until every frame byte is placed; the
//   cells after the last byte of the last picture symbol are random 16-QAM.
// - 16-QAM: per axis +-1/sqrt(5) and +-2/sqrt(5), unit mean power, as the
//   equalizer's reference levels 0.447 and 0.894 imply; code bits 0 and 2 are
//   the sign and outer level of the real part, 1 and 3 of the imaginary part.
// - Pilots: continual and scattered pilots are real, amplitude 4/3 (about
//   +2.5 dB over a data cell; Config::pilot_amp); continual pilots carry
//   their signs, scattered pilots pseudo-random signs from the seed.
// - Data link: QPSK cells of unit power (Config::link_amp), real part from
//   parity(R & 0x4F), imaginary part from parity(R & 0x6D).
// - Centre: nothing on a = 0 and on -8..-1, +1..+3, including a = -4, where
//   the grid would put a kind-3 scattered pilot inside the gap the receiver
//   measures as empty; Config::centre_pilot sends it.  Config::fill_gap puts
//   random 16-QAM on the whole gap (not on a = 0) for the negative cases.
// - Centre placement: a symbol is the inverse transform of its cells with a
//   on transform bin a mod 1024, behind a 32-sample prefix; the stream is then
//   moved up by one spacing with an oscillator that runs on across symbols
//   (e^(j 2 pi m / 1024), m the sample number from symbol 0), so that a = 0
//   lies one spacing above the channel frequency and the front end's carrier
//   loop sees no per-symbol phase step.
// - Level: the stream is scaled to unit mean power for a symbol of 16-QAM
//   data (pilots, link cells and data cells at their nominal powers).
// - Picture encoder and data-link schedule: see hdz_tx_picture.h and
//   hdz_tx_link.h; in short, the built-in test card or a caller's RGB picture,
//   JFIF colour conversion, chroma pairs averaged, magnitudes rounded to the
//   nearest step, the smallest widths that hold them, and the highest groups
//   dropped first when a block's code would not fit; one status record at
//   the first unit of every link frame (eight units), queued OSD rows after
//   it, idle units when nothing is left to send.
// - Impairments and the 40 MS/s output: see hdz_tx_air.h.

#include "sim/air/hdz_tx_link.h"
#include "sim/air/hdz_tx_picture.h"
#include "sim/air/hdz_tx_tables.h"

#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace sim::hdz_tx {

enum class Role : uint8_t { start, gap, picture, filler };

struct SymbolTruth {
  uint64_t symbol = 0;  // number from symbol 0 of the stream
  uint64_t frame = 0;
  int index = 0;  // within the frame
  int kind = 0;
  Role role = Role::start;
  uint64_t native_pos = 0;  // first prefix sample at the OFDM rate
};

struct FrameTruth {
  uint64_t frame = 0;
  const Mode* mode = nullptr;
  uint64_t first_symbol = 0;
  int length = 0;         // symbols
  int picture_start = 0;  // symbols from the frame start
  std::vector<uint8_t> bytes;          // as a receiver fills its frame buffer
  std::vector<uint64_t> byte_symbol;   // symbol that carried each byte
  std::vector<uint16_t> byte_bin;      // bin i that carried each byte
  std::shared_ptr<const EncodedPicture> picture;  // null with random content
};

struct Config {
  int mode = 0;  // index into kModes
  uint64_t seed = 1;
  int kind_phase = 0;
  int long_slot = -1;      // -1: slots - 1
  int picture_start = -1;  // "960x720p60" only; -1: first_data
  double pilot_amp = 4.0 / 3.0;
  double link_amp = 1.0;
  bool centre_pilot = false;
  bool fill_gap = false;
  double gap_power_db = 0;
  uint64_t scramble_from = 0, scramble_to = 0;  // symbols [from, to): continual pilots of random phase
  enum class Content { test_card, picture, random } content = Content::test_card;
  Picture picture;  // Content::picture: the caller's RGB picture of the mode's size
  // Data link: the status code follows the mode unless status_code >= 0.
  bool status_on = true;
  int status_code = -1;
  int aspect_code = -1;  // byte 11; -1: 0xAA for 4:3 modes, else 0x55
  size_t keep_frames = 3;    // ground-truth frames kept
  bool keep_placement = true;  // FrameTruth::byte_symbol and byte_bin (none when off)
  size_t keep_symbols = 4096;
};

// The status code a mode's transmitter sends.
uint8_t default_status_code(const Mode& mode);

class Transmitter {
 public:
  explicit Transmitter(const Config& config);

  const Mode& mode() const { return *mode_; }
  int rate_msps() const { return mode_->rate_msps(); }

  // The next symbol: 1056 samples at the OFDM rate.
  void next_symbol(std::complex<double>* out);
  // The next symbol passed unheard: the transmitter moves on exactly as
  // next_symbol would (frames, picture bytes, data link, ground truth)
  // without making its cells and samples.
  void skip_symbol();

  // The cells of the last symbol by bin i (a = i - 513), before the
  // transform, oscillator and level scaling.
  const std::complex<double>* last_cells() const { return cells_.data(); }
  double level_scale() const { return scale_; }

  Link& link() { return link_; }
  const std::deque<SymbolTruth>& symbols() const { return symbol_truth_; }
  const std::deque<FrameTruth>& frames() const { return frame_truth_; }
  uint64_t symbols_sent() const { return next_; }

 private:
  void open_frame();
  // The symbol's role in its frame, opening the next frame when due.
  Role begin_symbol(uint64_t& n, int& index, int& kind);
  void end_symbol(uint64_t n, int index, int kind, Role role);
  int kind_of(uint64_t n) const;
  void random_qam(uint64_t n, int bin, std::complex<double>& x) const;

  Config config_;
  const Mode* mode_;
  Link link_;
  uint64_t key_;
  double scale_ = 1;
  uint64_t next_ = 0;  // next symbol number
  uint64_t frame_ = 0;
  uint64_t frame_first_ = 0;
  int frame_len_ = 0;
  int picture_start_ = 0;
  size_t placed_ = 0;  // frame bytes placed so far
  std::shared_ptr<const EncodedPicture> card_;  // the mode's test card, encoded once
  std::vector<std::complex<double>> cells_;
  std::vector<std::complex<double>> bins_;  // cells_ by transform bin
  std::vector<std::complex<double>> work_;
  std::deque<SymbolTruth> symbol_truth_;
  std::deque<FrameTruth> frame_truth_;
};

}  // namespace sim::hdz_tx
