// Soak of the demo: the demo scene (sim/air/scenes/demo.json) rendered live
// by the synthetic air at the adapter's real pace, through the simulated
// receiver and the whole controller.  Watches F4 (PAL), then R2 (NTSC), then
// scans the band, then watches R1 (HDZero), and prints for each phase the
// banks the stream dropped, the decoder's drops, the pictures a second (the
// watch's figure and the sink's) and the lock.
//
//   soak_demo [--seconds N]
//
// N: seconds of each watch (default 20).  Within the limits: no stream
// drops in any phase, PAL at 50 and NTSC at 59.94 pictures a second within
// 1 %, HDZero locked with pictures at its mode's rate within 2 %, and the
// scan naming F4 (PAL), R2 (NTSC) and the R1 HDZero pilot.  The air renders
// on up to four threads besides the controller's: run it on a machine with
// at least six idle cores.

#include "receiver/log.h"
#include "receiver/radio.h"
#include "sim/air/scene.h"
#include "sim/receiver/control.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void quiet(zk::LogLevel level, char const* text) {
  if (level >= zk::kWarning) std::fprintf(stderr, "  %s\n", text);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: soak_demo [--seconds N]\n");
  std::exit(2);
}

struct Counts {
  uint64_t stream = 0, decode = 0;
};

Counts counts_of(nlohmann::json const& s) {
  return {s.value("stream_dropped", uint64_t(0)) + s.value("dropped", uint64_t(0)),
          s.value("decode_dropped", uint64_t(0))};
}

// Whole pictures at the sink, with the times of the first and the last.
struct Sink {
  std::atomic<uint64_t> pictures{0};
  std::atomic<int64_t> first_ns{-1}, last_ns{-1};
  void reset() {
    pictures = 0;
    first_ns = -1;
    last_ns = -1;
  }
  double rate() const {
    const uint64_t n = pictures.load();
    const double span = double(last_ns.load() - first_ns.load()) * 1e-9;
    return n > 1 && span > 0 ? double(n - 1) / span : 0;
  }
};

struct WatchResult {
  Counts drops;
  double fps = 0;       // the watch's own figure, mean over the settled seconds
  double sink_fps = 0;  // whole pictures at the sink per second
  double rate = 0;      // the mode's picture rate (HDZero) or the field rate found
  bool locked = false;
  std::string std_name;
};

WatchResult watch(zk::Radio& radio, Sink& sink, double hz, zk::Kind kind, double seconds) {
  radio.watch(hz, kind);
  // The first seconds carry the tuning and the acquisition.
  const int settle = 4;
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  nlohmann::json status = nlohmann::json::parse(radio.status_json());
  const Counts before = counts_of(status);
  sink.reset();
  double fps_sum = 0;
  int fps_count = 0;
  const auto start = Clock::now();
  for (int s = 1; s <= int(seconds); ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    status = nlohmann::json::parse(radio.status_json());
    fps_sum += status["video"].value("fps", 0.0);
    ++fps_count;
  }
  WatchResult r;
  const Counts after = counts_of(status);
  r.drops = {after.stream - before.stream, after.decode - before.decode};
  r.fps = fps_count > 0 ? fps_sum / fps_count : 0;
  r.sink_fps = sink.rate();
  r.rate = status["video"].value("rate", 0.0);
  r.locked = status["video"].value("locked", false);
  r.std_name = status["video"].value("std", "?");
  return r;
}

bool within(double value, double want, double share) { return std::fabs(value - want) <= want * share; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg != "--seconds" || a + 1 >= argc) usage();
    char* end = nullptr;
    seconds = std::strtod(argv[++a], &end);
    if (*end != '\0' || !(seconds >= 2) || seconds > 86'400) usage();
  }

  zk::set_log_sink(quiet);
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_scene(sim::Scene::load(SIM_AIR_SCENES_DIR "/demo.json"));
  control.set_pacing(sim::Pacing::real_time);

  Sink sink;
  zk::Radio radio([&](zk::Frame const& f) {
    if (f.row_to < f.height) return;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    int64_t none = -1;
    sink.first_ns.compare_exchange_strong(none, ns);
    sink.last_ns.store(ns);
    sink.pictures.fetch_add(1);
  });
  radio.open(-1);

  bool ok = true;
  std::printf("%-12s %8s %8s | %7s %7s %7s | %6s %s\n", "phase", "stream", "decode", "fps", "sink", "rate", "locked",
              "std");
  auto report = [&](char const* name, WatchResult const& r, double want, double share) {
    const bool good = r.drops.stream == 0 && r.locked && within(r.fps, want, share) && within(r.sink_fps, want, share);
    ok = ok && good;
    std::printf("%-12s %8llu %8llu | %7.3f %7.3f %7.3f | %6s %s%s\n", name,
                static_cast<unsigned long long>(r.drops.stream), static_cast<unsigned long long>(r.drops.decode),
                r.fps, r.sink_fps, r.rate, r.locked ? "yes" : "no", r.std_name.c_str(), good ? "" : "  OUTSIDE");
    std::fflush(stdout);
  };

  report("F4 PAL", watch(radio, sink, 5800e6, zk::Kind::analog, seconds), 50.0, 0.01);
  report("R2 NTSC", watch(radio, sink, 5695e6, zk::Kind::analog, seconds), 60000.0 / 1001.0, 0.01);

  // The scan, bounded: a scan that has not finished in two minutes counts
  // as a failure.
  nlohmann::json status = nlohmann::json::parse(radio.status_json());
  const Counts before = counts_of(status);
  radio.scan(0, zk::Kind::analog);
  const auto scan_start = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = nlohmann::json::parse(radio.status_json());
  } while (status.value("mode", "") == "scan" && Clock::now() - scan_start < std::chrono::minutes(2));
  const double scan_s = std::chrono::duration<double>(Clock::now() - scan_start).count();
  const Counts after = counts_of(status);
  bool f4 = false, r2 = false, r1 = false;
  std::string named;
  for (nlohmann::json const& p : status["pilots"]) {
    const double mhz = p.value("mhz", 0.0);
    const std::string kind = p.value("kind", ""), std_name = p.value("std", "");
    named += ' ';
    named += p.value("name", std::string("?"));
    named += '/';
    named += kind == "hdzero" ? std::string("HDZero") : std_name;
    f4 = f4 || (std::fabs(mhz - 5800) < 3 && kind == "analog" && std_name == "PAL");
    r2 = r2 || (std::fabs(mhz - 5695) < 3 && kind == "analog" && std_name == "NTSC");
    r1 = r1 || (std::fabs(mhz - 5658) < 3 && kind == "hdzero");
  }
  const bool scan_good = after.stream == before.stream && f4 && r2 && r1 && status.value("mode", "") != "scan";
  ok = ok && scan_good;
  std::printf("%-12s %8llu %8llu | %.1f s, pilots:%s%s\n", "scan",
              static_cast<unsigned long long>(after.stream - before.stream),
              static_cast<unsigned long long>(after.decode - before.decode), scan_s, named.c_str(),
              scan_good ? "" : "  OUTSIDE");
  std::fflush(stdout);

  const WatchResult hdz = watch(radio, sink, 5658e6, zk::Kind::hdzero, seconds);
  report("R1 HDZero", hdz, hdz.rate > 0 ? hdz.rate : 60.0, 0.02);

  radio.close();
  zk::set_log_sink(nullptr);
  std::printf("%s\n", ok ? "within the limits" : "OUTSIDE the limits");
  return ok ? 0 : 1;
}
