// Soak of the analog watch: PAL bars at 30 dB on the simulated receiver,
// paced at the adapter's real rate (40 MS/s, one bank every 204.8 us),
// through the whole controller: dsp thread, decode thread, frame gate and a
// counting frame sink. Reports the drop counts, the largest dsp and decode
// loads of the run, the watch's own picture rate and the sink's picture rate
// against the clock, and whether the run kept within the watch's limits
// ("dropped" 0, "decode_dropped" 0, "dsp_load" < 0.7, "decode_load" < 0.5,
// pictures at the field rate).
//
//   soak_analog_watch [--seconds N]
//
// N: seconds of watch (default 30). Rendering the air is slower than the
// stream, so 16 PAL frames (0.64 s, 3125 banks, a whole number of subcarrier
// cycles) are rendered once and played in a loop.

#include "bench/receiver/bars_banks.h"
#include "receiver/log.h"
#include "receiver/radio.h"
#include "sim/receiver/bank_source.h"
#include "sim/receiver/control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBankBytes = bench::kBarsBankBytes;
constexpr double kWatchHz = bench::kBarsWatchHz;
// Where offset tuning puts the hardware centre for 5,800 MHz at 40 MS/s.
constexpr double kCentreHz = bench::kBarsCentreHz;
constexpr size_t kLoopBanks = 3125;

void quiet(zk::LogLevel level, char const* text) {
  if (level >= zk::kWarning) std::fprintf(stderr, "  %s\n", text);
}

using Banks = std::vector<std::vector<uint8_t>>;

// Plays the loop rendered for the 40 MS/s run at the offset centre. A run at
// another rate (a fallback to 20 MS/s) gets a loop of its own, rendered when
// it first begins (the run's stream starts after that), so that the watch
// still has its picture to find after a fallback.
class LoopSource final : public sim::BankSource {
 public:
  explicit LoopSource(std::shared_ptr<Banks const> banks) : banks_(std::move(banks)) {}
  void begin_run(double centre_hz, int rate_shift) override {
    if (rate_shift == 1) {
      // Another centre at 40 MS/s (the open's run before the watch) hears
      // nothing.
      playing_ = centre_hz == kCentreHz ? banks_.get() : &silence_;
    } else {
      auto& other = others_[{centre_hz, rate_shift}];
      if (other.empty()) {
        // As many banks as the main loop: a whole number of its spans,
        // hence of PAL frames and subcarrier cycles, at the slower rates.
        std::fprintf(stderr, "  soak: rendering %zu banks of the bars for the run at %.3f MHz, %.1f MS/s\n",
                     kLoopBanks, centre_hz / 1e6, 80.0 / double(1 << rate_shift));
        other = bench::bars_banks(kLoopBanks, centre_hz, rate_shift);
      }
      playing_ = &other;
    }
    next_ = 0;
  }
  void set_gain_db(double) override {}
  void render_bank(uint8_t* out) override {
    std::memcpy(out, (*playing_)[next_].data(), kBankBytes);
    next_ = (next_ + 1) % playing_->size();
  }
  void skip_banks(uint64_t n) override { next_ = (next_ + n) % playing_->size(); }

 private:
  std::shared_ptr<Banks const> banks_;
  std::map<std::pair<double, int>, Banks> others_;
  Banks const silence_ = Banks(1, std::vector<uint8_t>(kBankBytes, 0));
  Banks const* playing_ = &silence_;
  size_t next_ = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: soak_analog_watch [--seconds N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg != "--seconds" || a + 1 >= argc) usage();
    char* end = nullptr;
    seconds = std::strtod(argv[++a], &end);
    if (*end != '\0' || !(seconds >= 5) || seconds > 86'400) usage();
  }

  std::printf("rendering %zu banks (%.2f s) of PAL bars at 30 dB...\n", kLoopBanks, double(kLoopBanks) * 204.8e-6);
  std::fflush(stdout);
  const auto banks = std::make_shared<Banks const>(bench::bars_banks(kLoopBanks));

  zk::set_log_sink(quiet);
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_pacing(sim::Pacing::real_time);
  control.set_source([banks] { return std::make_unique<LoopSource>(banks); });

  std::atomic<uint64_t> pictures{0};
  std::atomic<int64_t> first_ns{-1}, last_ns{-1};
  zk::Radio radio([&](zk::Frame const& f) {
    if (f.row_to < f.height) return;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    int64_t none = -1;
    first_ns.compare_exchange_strong(none, ns);
    last_ns.store(ns);
    pictures.fetch_add(1);
  });
  radio.set_offset_tuning(true);
  radio.open(-1);
  radio.watch(kWatchHz, zk::Kind::analog);

  double dsp_max = 0, decode_max = 0, fps_sum = 0;
  int fps_count = 0;
  const auto start = Clock::now();
  nlohmann::json status;
  for (int s = 1; s <= int(seconds); ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    status = nlohmann::json::parse(radio.status_json());
    // The first seconds carry the tuning and the acquisition.
    if (s > 3) {
      dsp_max = std::max(dsp_max, status.value("dsp_load", 0.0));
      decode_max = std::max(decode_max, status.value("decode_load", 0.0));
      fps_sum += status["video"].value("fps", 0.0);
      ++fps_count;
    }
  }
  radio.close();
  zk::set_log_sink(nullptr);

  const uint64_t n = pictures.load();
  const double span = double(last_ns.load() - first_ns.load()) * 1e-9;
  const double sink_fps = n > 1 && span > 0 ? double(n - 1) / span : 0;
  const double fps = fps_count > 0 ? fps_sum / fps_count : 0;
  const uint64_t dropped = status.value("dropped", uint64_t(0));
  const uint64_t decode_dropped = status.value("decode_dropped", uint64_t(0));
  nlohmann::json const& video = status["video"];
  const bool fallback = status.value("fallback", false);
  std::printf("%8s %8s | %8s %8s | %7s %7s | %5s %4s %4s %4s %5s %8s\n", "dropped", "dec_drop", "dsp_max",
              "dec_max", "fps", "sink", "lock", "acq", "loss", "reph", "std", "fallback");
  std::printf("%8llu %8llu | %8.3f %8.3f | %7.3f %7.3f | %5.3f %4d %4d %4d %5s %8s\n",
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(decode_dropped), dsp_max,
              decode_max, fps, sink_fps, video.value("lock", 0.0), video.value("acquisitions", 0),
              video.value("losses", 0), video.value("rephases", 0), video.value("std", "?").c_str(),
              fallback ? "yes" : "no");
  const bool ok = !fallback && dropped == 0 && decode_dropped == 0 && dsp_max < 0.7 && decode_max < 0.5 &&
                  std::fabs(sink_fps - 50.0) < 0.5 && std::fabs(fps - 50.0) < 0.5;
  std::printf("%s\n", ok ? "within the limits" : "OUTSIDE the limits");
  return ok ? 0 : 1;
}
