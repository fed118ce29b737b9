#pragma once
// The receiver controller: the one object the application drives. It opens
// the adapter through the chip sampler, takes every sample bank into a
// bounded queue, turns requests into modes on its "dsp" thread, tunes the
// sampler, watches the stream's health and reports its whole state as the
// status JSON text.
//
// Locks, always taken in this order and never the reverse: the state lock,
// then the fallback policy's mutex; the receiver mutex, then the sampler's
// own; the state lock, then an HDZero watch's locks; the decode queue, then
// its float pool. The bank mutex is never held with another. The receiver's
// set, settings, stop and close are never called with the state lock or the
// bank mutex held.

#include "hdz/watch.h"
#include "receiver/analog/decoder.h"
#include "receiver/analog/types.h"
#include "receiver/bank_word.h"
#include "receiver/blind_spot.h"
#include "receiver/combiner.h"
#include "receiver/fallback.h"
#include "receiver/frame_gate.h"
#include "receiver/gain_control.h"
#include "receiver/queue.h"
#include "receiver/recording.h"
#include "receiver/scan/psd.h"
#include "receiver/scan/kind.h"
#include "receiver/scan/band_picture.h"
#include "receiver/scan/hdz_tries.h"
#include "receiver/scan/pilots.h"
#include "receiver/scan/scan_plan.h"
#include "receiver/scan/step_signals.h"
#include "receiver/scan/sweep.h"
#include "sampler/receiver.h"

#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zk {

class RadioTestAccess;

// A text as a JSON string: quotes and backslashes escaped, control bytes
// left out, every other byte (UTF-8 included) copied unchanged.
std::string jstr(std::string_view text);

// The bulk-IN transfer count of WSDR_URB_DEPTH's text, read as atoi reads
// it (blanks, a sign, digits up to the first other character) but limited
// to int's range; none, or below 1, gives 0: the sampler's default.
int parse_urb_depth(char const* text);

// Rate of a rate shift, 80 MS/s halved shift times; any shift is defined.
double rate_of_shift(int shift);

class Radio {
 public:
  using FrameSink = std::function<void(Frame const&)>;

  // One bank as the sampler's worker handed it over, waiting for the dsp
  // thread. A bank's wanted frequency is meta.centre_hz + meta.shift_hz; a
  // jump of more than one in meta.seq marks a gap.
  struct Bank {
    std::vector<uint8_t> bytes;  // bank sample words; a buffer from the byte pool
    wsdr::BankMeta meta;         // as the sampler delivered it
    double t = 0;                // steady-clock seconds of capture: arrival minus the bank's age
  };

  using Path = bank_word::Path;

  enum Mode : int {
    kIdle = 0,
    kScan = 1,
    kWatch = 2,
    kTest = 3,
    kSweep = 4,
  };

  // Starts nothing; the sink receives every picture that passes the gate.
  explicit Radio(FrameSink sink = {});
  ~Radio();
  Radio(Radio const&) = delete;
  Radio& operator=(Radio const&) = delete;

  // Opens the adapter (fd: an open USB file descriptor, or -1 to find it on
  // the bus) and starts streaming; closes first. Throws what the sampler
  // throws and is then closed.
  void open(int fd);
  // Stops everything and releases the adapter; harmless when closed.
  void close();
  // The dsp thread saw the receiver stop for good: close and open again.
  bool dead() const;
  bool is_open() const;
  bool superspeed() const;
  Combiner::Stats combine_status() const;
  void set_conceal(bool on);
  void set_fast_cores(bool on);

  // The band the adapter tunes; a watch outside it is refused.
  static constexpr double kTuneLoHz = 5300e6;
  static constexpr double kTuneHiHz = 6000e6;
  static bool tunes(double hz) { return hz >= kTuneLoHz && hz <= kTuneHiHz; }

  // Requests: each records what is wanted; the dsp thread begins it with
  // the next bank. Requests while closed are dropped; a watch of a
  // frequency the adapter cannot tune is refused with a warning.
  void watch(double hz, Kind kind);
  void scan(double hz, Kind kind);
  void sweep(double lo_hz, double hi_hz);
  void idle();
  void stream_test(int shift, double seconds);
  // Apply from the next watch or tune; also while closed.
  bool set_watch_rate(int shift);
  bool set_offset_tuning(bool on);

  std::string status_json();
  std::string spectrum_json(double lo_hz, double hi_hz);

  // Public settings, stored by the application while the receiver runs.
  std::atomic<PictureOpts> picture{0};
  std::atomic<int> antennas{0};  // 0 A only, 1 combine A and B, 2 the better of the two
  GainControl gain;
  BlindSpotRepair repair;
  HdzWatch::Settings hdz_settings;

 private:
  friend class RadioTestAccess;

  // ---- intake ----
  void on_bank(uint8_t const* bytes, size_t length, wsdr::BankMeta const& meta);
  // Back into the byte pool, or freed when it holds bank_cap already.
  void give_back(std::vector<uint8_t>&& buffer);

  // ---- the dsp thread ----
  void dsp_loop();
  void change_mode(Bank const& bank, int new_mode, Kind kind);
  void handle_bank(Bank const& bank, int current_mode, Kind kind);
  void measure_load(int64_t now);
  void note_faults(wsdr::RxStatus const& status);
  void begin_watch();
  void tune(double hz, int shift, bool watching, Kind kind);
  double offset_centre(double hz, double rate) const;
  // The receiver's status, or an empty one (state closed) without a receiver.
  wsdr::RxStatus receiver_status();
  bool has_receiver();

  // ---- scan and sweep (dsp thread) ----
  void begin_scan();
  void handle_scan(Bank const& bank);
  // True once the current step holds all its samples; banks of another
  // frequency or rate never fill a step.
  bool capture_step(Bank const& bank);
  void add_spectrum(std::vector<float> const& levels, double centre_hz);
  void add_extra_steps(std::vector<ScanPlan::Extra> const& extras);
  void scan_step_done();
  // False when there is no HDZero channel to try.
  bool start_hdz_steps();
  void handle_scan_hdz(Bank const& bank);
  // False past the last step.
  bool next_step();
  void finish_scan();
  void start_steps(std::vector<double> const& centres);
  void begin_sweep();
  void handle_sweep(Bank const& bank);

  // ---- analog watch (dsp thread; decode_loop is the decode thread) ----
  void handle_watch(Bank const& bank);
  void new_front_end(Bank const& bank);
  // True: the fallback policy moves the watch to 20 MS/s.
  bool stream_restarted(Bank const& bank, int64_t now_ms);
  bool blocks_lost(Bank const& bank, int64_t now_ms);
  void fall_back(double hz);
  void demod_for_decoder(bool gap, double t);
  void decode_loop();

  // ---- HDZero watch (dsp thread; end_hdz also from close once the dsp
  // thread has ended) ----
  void begin_watch_hdz(double hz);
  void handle_watch_hdz(Bank const& bank);
  // Keeps the pipeline's drops, then destroys it outside the state lock:
  // its destructor waits for its threads.
  void end_hdz();

  // ---- stream test ----
  void begin_test();
  void handle_test(Bank const& bank);

  // ---- gain ----
  void watch_gain(Bank const& bank, int64_t now_ms);
  double write_watch_gain();
  void hdz_gain(double level);

  // ---- status ----
  // Under the state lock, on the dsp thread.
  void log_watch(wsdr::RxStatus const& status);

  // ---- bank unpacking ----
  // Resizes out to the bank's whole words (a trailing part word is ignored)
  // and converts sample k from word k. Unpacking path A into iq_a starts a
  // new bank, so iq_b no longer holds its path B.
  void unpack(Bank const& bank, Path path, std::vector<std::complex<float>>& out);
  // Path B of the bank being handled, converted on the first call for that
  // bank only: every stage that needs path B asks here.
  std::vector<std::complex<float>> const& path_b(Bank const& bank);

  // ---- conditioning of an analog watch bank (dsp thread) ----
  // Applies a changed antenna mode: the combiner starts afresh for it.
  void take_diversity(double rate_hz);
  // The antenna setting as a mode: only the two diversity modes use path B;
  // any other value is antenna A alone, so a stray value neither runs the
  // combiner nor rebuilds a pipeline.
  static int antenna_mode(int value) { return value == 1 || value == 2 ? value : 0; }
  // Combines or selects into iq_a, and takes the statistics for the status
  // at most once a second. gap: the bank does not follow the last one.
  void combine_antennas(Bank const& bank, bool gap, int64_t now_ms);
  // The carrier's SNR for the status, from path A before any repair: 12 ms
  // of samples measured, then a 500 ms rest.
  void measure_snr(std::span<std::complex<float> const> samples, double rate_hz, double shift_hz,
                   int64_t now_ms);
  // Forgets a measurement in progress: the next bank starts one.
  void restart_snr();
  // Hands path A (iq_a) and path B of the bank to the recorder.
  void record_bank(Bank const& bank);

  // ---- receiver and locks ----
  std::unique_ptr<wsdr::Receiver> receiver;
  std::mutex receiver_mutex;
  mutable std::mutex state_mutex;

  // ---- state group (state lock) ----
  int mode = kIdle;
  uint64_t generation = 0;
  double watch_hz = 0;
  double freq_hz = 0;
  int rate_shift = 1;
  int watch_shift = 1;
  Kind watch_kind = Kind::analog;
  Kind scan_kind = Kind::analog;
  double scan_hz = 0;
  double max_gain_db = 0;
  int rf_paths = 1;
  bool adapter_open = false;
  bool usb3 = false;
  std::string chip;
  bool offset_tuning = false;
  bool receiver_dead = false;
  bool receiver_wedged = false;
  double dsp_load = 0;
  double decode_load = 0;
  Decoder::Stats video;
  float fps = 0;
  float snr_db = -1;
  // The combiner's statistics as the status shows them, with the antenna
  // mode they were taken in.
  struct AntennaStatus {
    int mode = 0;
    Combiner::Stats stats;
  };
  AntennaStatus antenna_status;
  std::string test_result;
  Pilots pilots;
  BandPicture band;
  Sweep sweep_plan;
  uint64_t hdz_dropped = 0;
  std::unique_ptr<HdzWatch> hdz_watch;
  // hdz::Band of the next pipeline: 0 wide, 1 narrow. Outlives the
  // pipelines, so a later watch starts in the band last found.
  int hdz_band = 0;

  // ---- bank intake (bank mutex) ----
  std::mutex bank_mutex;
  std::condition_variable bank_ready;
  std::deque<Bank> banks;
  std::vector<std::vector<uint8_t>> byte_pool;
  const uint64_t bank_cap = 512;
  std::atomic<uint64_t> bank_count{0};
  std::atomic<uint64_t> bank_dropped{0};

  // ---- threads and switches ----
  std::thread dsp_thread;
  std::thread decode_thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<bool> fast_cores{true};
  bool decoder_switches[6] = {true, true, true, true, true, true};

  // ---- owned by the dsp thread ----
  uint64_t handled_generation = std::numeric_limits<uint64_t>::max();
  uint64_t faults_seen = 0;
  double busy_s = 0;
  // Atomic only so that a test may move the next measurement forward.
  std::atomic<int64_t> load_at_ms{0};
  std::atomic<uint64_t> ticks{0};
  std::atomic<uint64_t> scan_step{0};
  std::atomic<uint64_t> scan_steps{0};

  // ---- scan and sweep steps ----
  Steps steps;
  ScanPlan plan;
  std::vector<Hump> humps;  // of the current step's first look
  // Emptied when a scan begins, filled when its HDZero phase begins: while
  // a scan runs, a non-empty list means the HDZero phase.
  std::vector<HdzTry> hdz_tries;
  uint64_t analog_steps = 0;
  StepAnalysers analysers;

  // ---- analog watch ----
  FrameGate gate;
  DecodeQueue decode_queue{128, 256};
  std::shared_ptr<FrontEnd> front_end;
  double fe_rate = 0;
  double fe_shift = 0;
  // The decode thread's own: the frame count and time of the last refresh.
  uint64_t frames_at = 0;
  int64_t fps_at_ms = 0;
  int64_t last_bank_gen = -1;  // a uint32 generation, or -1 for none
  uint64_t last_bank_seq = 0;
  int antennas_applied = 0;
  FallbackPolicy fallback;
  std::unique_ptr<Recording> recording = std::make_unique<Recording>();
  Combiner combiner{40'000'000.0};
  int64_t antenna_stats_due_ms = std::numeric_limits<int64_t>::min();

  // ---- watch SNR measurement ----
  std::unique_ptr<Psd> snr_psd;  // only while a measurement runs
  uint64_t snr_added = 0;
  uint64_t snr_wanted = 0;
  int64_t snr_done_ms = 0;

  // ---- stream test ----
  std::atomic<int64_t> test_ms{0};
  double test_rate = 0;
  int64_t test_start_ms = 0;
  uint64_t test_banks = 0;
  uint64_t test_gaps = 0;
  uint64_t test_seq = 0;
  uint32_t test_gen = 0;
  uint64_t test_runs = 0;

  // ---- antenna paths of the bank being handled ----
  std::vector<std::complex<float>> iq_a;
  std::vector<std::complex<float>> iq_b;
  bool iq_b_ready = false;
};

}  // namespace zk
