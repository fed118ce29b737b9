#pragma once
// The HDZero watch: one watched channel's receive chain on its own threads.
// The controller's dsp thread hands over 40 MS/s banks through `bank`; the
// threads "hdz antenna b" (combining only), "hdz front end", "hdz equalizer",
// "hdz decode" and "hdz decode helper" turn them into pictures for the sink.

#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hdz/blocks.h"
#include "hdz/datalink.h"
#include "hdz/frontend.h"
#include "hdz/modes.h"
#include "hdz/osd_painter.h"
#include "receiver/analog/types.h"
#include "receiver/queue.h"

namespace zk {

class HdzWatch {
 public:
  struct Setup {
    double shift_hz = 0;  // wanted carrier from the capture centre
    int antennas = 0;     // 0 path A, 1 combine A and B, 2 the better of the two
    bool fast_cores = true;
    int band = 0;         // hdz::Band
  };

  // Owned by the controller; every watch reads it for its whole life.
  struct Settings {
    OsdPainter painter;
    std::atomic<bool> show_osd{true};
    int pin_cpu = -1;  // > 0 always pin the front end, 0 never, < 0 when advised
    std::atomic<bool> low_latency{false};
  };

  struct Block {
    std::vector<std::complex<float>> a;
    std::vector<std::complex<float>> b;
    std::vector<int16_t> raw_b;
    double t = 0;
    // Blocks were discarded just before this one: the front end's stream has
    // a hole here.
    bool gap = false;
  };

  struct Batch {
    std::shared_ptr<hdz::FrontEnd> fe;
    std::vector<hdz::EqIn> items;
    bool gap = false;
    double t = 0;
  };

  struct Cells {
    std::vector<uint8_t> bytes;
    hdz::Mode const* mode = nullptr;
    int from_row = 0;
    int to_row = 0;
    double t_first = 0;
    double t_last = 0;
  };

  // A snapshot for the status JSON and the periodic log line.
  struct Status {
    int antennas = 0;
    int band = 0;
    hdz::FrontEnd::Status fe{false, 0, 0, 0, 0, 0, 0, {0, 0}, 0, &hdz::k720p60};
    hdz::StatusMode const* undecoded = nullptr;
    char const* aspect = nullptr;
    float ant_snr_db[2] = {0, 0};
    int active = -1;
    uint64_t switches = 0;
    double level = 0, level_a = 0, level_b = 0;
    float fps = 0;
    int64_t frame_age_ms = -1;
    double load_b = 0, load_fe = 0, load_eq = 0, load_decode = 0;
    uint64_t fe_dropped = 0, eq_dropped = 0, decode_dropped = 0;
    uint64_t repins = 0;
    uint64_t packets = 0, bad = 0;
    std::string fc;
    int cols = 0, rows = 0;

    // Appends the HDZero members to a JSON object the caller has opened.
    std::ostream& json(std::ostream& out) const;
    std::string std_name() const;
    std::string log() const;
  };

  HdzWatch(Setup const& setup, Settings const& settings, std::function<void(Frame const&)> sink);
  ~HdzWatch();

  HdzWatch(HdzWatch const&) = delete;
  HdzWatch& operator=(HdzWatch const&) = delete;

  // One bank of 64-bit sample words captured at t (steady-clock seconds).
  // Returns the level reading (RMS, 12-bit counts, of the stronger path)
  // and whether one was completed with this bank. dsp thread only.
  std::pair<double, bool> bank(std::vector<uint8_t> const& bytes, double t);

  Status status() const;

  // The picture callback's work: frame bytes of block rows [from, to) of a
  // frame of mode, from a block captured at t, go to the decode thread.
  void to_decoder(uint8_t const* data, size_t n, hdz::Mode const& mode, int from, int to, double t);

  // Members in this order; tests reach the queues and counters directly.
  Setup setup;
  Settings const* settings;
  std::function<void(Frame const&)> sink;
  std::atomic<bool> stop{false};
  hdz::Resampler resampler_a;
  hdz::AntennaSelect select;
  std::vector<int16_t> iq_a, iq_b;
  hdz::BandProbe probe;
  std::atomic<int> band;  // the band the probe proposes
  double power_a = 0, power_b = 0;
  uint64_t level_count = 0;

  ThreadQueue<Block> b_queue{16};
  ThreadQueue<Block> fe_queue{256};
  ThreadQueue<Batch> eq_queue{256};
  ThreadQueue<Cells> decode_queue{4};

  Pool<std::vector<int16_t>> iq_pool{16};
  Pool<std::vector<std::complex<float>>> sample_pool{512};
  Pool<std::vector<hdz::EqIn>> eq_pool{256};
  Pool<std::vector<uint8_t>> byte_pool{8};

  std::atomic<bool> fe_locked{false};
  std::atomic<float> fe_snr_db{0};
  std::atomic<int> active{-1};
  std::atomic<uint64_t> switches{0};
  std::atomic<uint64_t> repins{0};
  std::atomic<double> load_b{0}, load_fe{0}, load_eq{0}, load_decode{0};
  std::atomic<float> fps{0};
  std::atomic<int64_t> last_frame_ms{-1};

  mutable std::mutex status_mutex;
  hdz::FrontEnd::Status fe_status{false, 0, 0, 0, 0, 0, 0, {0, 0}, 0, &hdz::k720p60};
  hdz::Osd osd{};
  double level = 0, level_a = 0, level_b = 0;

  std::vector<std::thread> threads;

 private:
  std::pair<double, bool> read_level();
  void to_front_end(Block&& block);
  void recycle(Block& block);
  void resample_b_loop();
  void frontend_loop();
  void equalize_loop();
  void decode_loop();
  void shut_down();
};

}  // namespace zk
