// Soak of the HDZero watch: a 720p60 test transmitter at 30 dB played at the
// adapter's pace (one bank of 8192 samples every 204.8 us) through
// `zk::HdzWatch` in the antenna modes 0, 1 and 2, each with low latency off
// and on. Reports per run the three drop counts, the picture rate, the
// largest load of each thread over the run and the time `bank` takes on the
// calling (dsp) thread.
//
//   soak_hdz_watch [--seconds N] [--loop-banks M]
//
// N: seconds per run (default 60). The capture cannot be rendered at the
// adapter's pace, so M banks (default 2442, half a second) are rendered once
// and played in a loop; each turn of the loop is a jump in the signal that
// the front end must ride out, and the report counts them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hdz/tx_banks.h"
#include "hdz/watch.h"
#include "receiver/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines still reach standard error; the sink only counts the stall reports.
std::atomic<uint64_t> stall_lines{0};

void count_stalls(zk::LogLevel, char const* text) {
  if (std::strncmp(text, "stall:", 6) == 0) stall_lines.fetch_add(1);
}

struct Counting {
  std::mutex mutex;
  uint64_t parts = 0, whole = 0;
  void operator()(zk::Frame const& f) {
    std::lock_guard lock(mutex);
    ++parts;
    whole += f.row_to == f.height;
  }
};

struct Result {
  double fps_watch_mean = 0;  // mean of the watch's one-second figures once pictures flow
  double fps_sink = 0;        // whole pictures at the sink per second of the run
  double load_max[4] = {0, 0, 0, 0};
  uint64_t fe_dropped = 0, eq_dropped = 0, decode_dropped = 0;
  uint64_t fe_frames = 0, fe_frames_dropped = 0;
  double bank_mean_us = 0, bank_p99_us = 0, bank_max_us = 0;
  uint64_t late = 0;  // banks handed over more than one bank time late
  uint64_t turns = 0;
  uint64_t stalls = 0;
};

Result run(bench::Banks const& banks, int antennas, bool low_latency, double seconds) {
  zk::HdzWatch::Settings settings;
  settings.low_latency.store(low_latency);
  zk::HdzWatch::Setup setup;
  setup.shift_hz = bench::kTxShiftHz;
  setup.antennas = antennas;
  Counting sink;
  Result r;
  std::vector<double> us;
  const uint64_t total = static_cast<uint64_t>(seconds / 204.8e-6);
  us.reserve(total);
  double fps_sum = 0;
  int fps_count = 0;
  const uint64_t stalls_before = stall_lines.load();
  {
    zk::HdzWatch watch(setup, settings, [&sink](zk::Frame const& f) { sink(f); });
    const auto start = Clock::now();
    auto due = start;
    auto next_look = start + std::chrono::seconds(1);
    size_t i = 0;
    for (uint64_t k = 0; k < total; ++k) {
      std::this_thread::sleep_until(due);
      const auto began = Clock::now();
      if (began - due > std::chrono::nanoseconds(204'800)) ++r.late;
      watch.bank(banks[i], std::chrono::duration<double>(began.time_since_epoch()).count());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      due += std::chrono::nanoseconds(204'800);
      if (++i == banks.size()) {
        i = 0;
        ++r.turns;
      }
      if (began >= next_look) {
        next_look += std::chrono::seconds(1);
        const zk::HdzWatch::Status s = watch.status();
        const double loads[4] = {s.load_b, s.load_fe, s.load_eq, s.load_decode};
        for (int j = 0; j < 4; ++j) r.load_max[j] = std::max(r.load_max[j], loads[j]);
        // The first windows cover the acquisition.
        if (std::chrono::duration<double>(began - start).count() >= std::min(3.0, seconds / 2)) {
          fps_sum += s.fps;
          ++fps_count;
        }
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const zk::HdzWatch::Status s = watch.status();
    r.fe_dropped = s.fe_dropped;
    r.eq_dropped = s.eq_dropped;
    r.decode_dropped = s.decode_dropped;
    r.fe_frames = s.fe.frames;
    r.fe_frames_dropped = s.fe.dropped;
    std::lock_guard lock(sink.mutex);
    r.fps_sink = static_cast<double>(sink.whole) / elapsed;
  }
  r.stalls = stall_lines.load() - stalls_before;
  r.fps_watch_mean = fps_count > 0 ? fps_sum / fps_count : 0;
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    double sum = 0;
    for (double v : us) sum += v;
    r.bank_mean_us = sum / static_cast<double>(us.size());
    r.bank_p99_us = us[std::min(us.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(us.size())))];
    r.bank_max_us = us.back();
  }
  return r;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: soak_hdz_watch [--seconds N] [--loop-banks M]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  long loop_banks = 2442;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (a + 1 >= argc) usage();
    char* end = nullptr;
    if (arg == "--seconds") {
      seconds = std::strtod(argv[++a], &end);
      if (*end != '\0' || !(seconds > 0) || seconds > 86'400) usage();
    } else if (arg == "--loop-banks") {
      loop_banks = std::strtol(argv[++a], &end, 10);
      if (*end != '\0' || loop_banks < 1 || loop_banks > 20'000) usage();
    } else {
      usage();
    }
  }
  zk::set_log_sink(count_stalls);

  std::printf("rendering %ld banks (%.3f s) of a 720p60 transmitter at 30 dB, two paths...\n", loop_banks,
              static_cast<double>(loop_banks) * 204.8e-6);
  std::fflush(stdout);
  const bench::Banks banks = bench::transmitter_banks(static_cast<size_t>(loop_banks));

  std::printf(
      "%4s %4s | %8s %8s %8s | %7s %7s | %5s %5s %5s %5s | %8s %8s %8s | %6s %5s %8s %8s %6s\n", "ant", "low",
      "fe_drop", "eq_drop", "dec_drop", "fps", "sink", "b", "fe", "eq", "dec", "bank_us", "p99_us", "max_us", "late",
      "turns", "frames", "fr_drop", "stalls");
  std::fflush(stdout);
  for (int antennas : {0, 1, 2}) {
    for (bool low_latency : {false, true}) {
      const Result r = run(banks, antennas, low_latency, seconds);
      std::printf(
          "%4d %4s | %8llu %8llu %8llu | %7.3f %7.3f | %5.2f %5.2f %5.2f %5.2f | %8.1f %8.1f %8.1f | %6llu %5llu "
          "%8llu %8llu %6llu\n",
          antennas, low_latency ? "on" : "off", static_cast<unsigned long long>(r.fe_dropped),
          static_cast<unsigned long long>(r.eq_dropped), static_cast<unsigned long long>(r.decode_dropped),
          r.fps_watch_mean, r.fps_sink, r.load_max[0], r.load_max[1], r.load_max[2], r.load_max[3], r.bank_mean_us,
          r.bank_p99_us, r.bank_max_us, static_cast<unsigned long long>(r.late),
          static_cast<unsigned long long>(r.turns), static_cast<unsigned long long>(r.fe_frames),
          static_cast<unsigned long long>(r.fe_frames_dropped), static_cast<unsigned long long>(r.stalls));
      std::fflush(stdout);
    }
  }
  zk::set_log_sink(nullptr);
  return 0;
}
