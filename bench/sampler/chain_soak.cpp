// Soak of the whole receiving road without a window: the controller opens
// the emulated RTL8812BU through the real sampler, session and driver on
// the fake bus and watches PAL bars at 5,800 MHz on the synthetic air. The
// chip captures the air on the real clock (banks late or skipped when the
// host falls behind), so every drop on the way shows. Reports the drops of
// the stream, the controller and the decoder, the picture rate, and the
// share of one core the sampler's worker thread used (its CPU time over
// the wall time of the measured span).
//
//   soak_sampler_chain [--seconds N] [--pacing realtime|consumed]
//
// N: seconds of watch (default 60). "consumed" moves the air one bank per
// bank taken, at most at real time: no bank is ever skipped, and a host
// that falls behind only slows the air (the air rate tells); the air is
// then rendered on the thread that handles the USB events, the sampler's
// worker, whose share then includes it.
//
// Rendering FM video is slower than the stream on one core, so the
// transmitter's signal is rendered once for 0.16 s (four PAL frames, a
// whole number of subcarrier cycles) per window and played in a loop, and
// the air draws no input noise (the adapter's model and the converter stay).

#include "receiver/log.h"
#include "receiver/radio.h"
#include "sim/air/composite.h"
#include "sim/air/emitter.h"
#include "sim/usb/bus_control.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kWatchHz = 5.8e9;
constexpr double kBankS = 8192.0 / 40e6;

// The sampler's worker announces itself on its first bank (the controller
// raises that thread then); its id is taken from that line.
std::atomic<long> g_worker_tid{0};
std::atomic<int> g_workers{0};

void on_log(zk::LogLevel level, char const* text) {
  if (std::string(text).rfind("radio: usb stream thread", 0) == 0) {
    g_worker_tid.store(long(::syscall(SYS_gettid)));
    g_workers.fetch_add(1);
  }
  if (level >= zk::kWarning) std::fprintf(stderr, "  %s\n", text);
}

// CPU seconds of one thread of this process: the scheduler's run time when
// the kernel keeps it, else user and system ticks; -1 when it is gone.
double thread_cpu_s(long tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sched(dir + "/schedstat");
  uint64_t ns = 0;
  if (sched >> ns) return double(ns) * 1e-9;
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // Fields after the command (which may hold blanks) start at ") ".
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// An emitter of the scene rendered once per window (centre and rate) for
// loop_s seconds of air and then repeated. The loop's seam is not phase
// continuous: one short glitch every loop_s.
class LoopedEmitter final : public sim::Emitter {
 public:
  LoopedEmitter(std::unique_ptr<sim::Emitter> inner, double loop_s) : inner_(std::move(inner)), loop_s_(loop_s) {}

  void render(sim::RenderRequest const& request, std::complex<double>* out) override {
    std::vector<std::complex<float>>& loop = loop_for(request.centre_hz, request.rate_shift);
    const int64_t step = int64_t{1} << request.rate_shift;
    size_t at = size_t((request.tick0 / step) % int64_t(loop.size()));
    for (size_t i = 0; i < request.n; ++i) {
      out[i] += std::complex<double>(loop[at]);
      if (++at == loop.size()) at = 0;
    }
  }
  // Renders the loop of a window now, so that the first bank there does not
  // wait for it (the chip would skip the banks it is late for).
  void warm(double centre_hz, int rate_shift) { loop_for(centre_hz, rate_shift); }

  double centre_hz() const override { return inner_->centre_hz(); }
  double half_width_hz() const override { return inner_->half_width_hz(); }
  void set(std::string const& key, nlohmann::json const& value) override {
    inner_->set(key, value);
    loops_.clear();
  }

 private:
  std::vector<std::complex<float>>& loop_for(double centre_hz, int rate_shift) {
    for (auto& [c, r, loop] : loops_) {
      if (c == centre_hz && r == rate_shift) return loop;
    }
    sim::RenderRequest whole;
    whole.rate_shift = rate_shift;
    whole.centre_hz = centre_hz;
    const size_t n = size_t(std::llround(loop_s_ * whole.fs()));
    std::vector<std::complex<float>> loop(n);
    constexpr size_t kChunk = 1 << 16;
    std::vector<std::complex<double>> part(kChunk);
    for (size_t at = 0; at < n; at += kChunk) {
      sim::RenderRequest r = whole;
      r.tick0 = int64_t(at) << rate_shift;
      r.n = std::min(kChunk, n - at);
      std::fill(part.begin(), part.begin() + std::ptrdiff_t(r.n), std::complex<double>());
      inner_->render(r, part.data());
      for (size_t i = 0; i < r.n; ++i) loop[at + i] = std::complex<float>(part[i]);
    }
    loops_.emplace_back(centre_hz, rate_shift, std::move(loop));
    return std::get<2>(loops_.back());
  }

  std::unique_ptr<sim::Emitter> inner_;
  double loop_s_;
  std::vector<std::tuple<double, int, std::vector<std::complex<float>>>> loops_;
};

// "looped_fm_video": the keys of "fm_video" plus "loop_s" and "warm_mhz",
// the window centres at 40 MS/s whose loops are rendered at once.
void register_looped_fm_video() {
  sim::register_emitter("looped_fm_video", [](nlohmann::json const& params, uint64_t seed) {
    nlohmann::json inner = params;
    const double loop_s = inner.value("loop_s", 0.16);
    const std::vector<double> warm = inner.value("warm_mhz", std::vector<double>{});
    inner.erase("loop_s");
    inner.erase("warm_mhz");
    auto e = std::make_unique<LoopedEmitter>(sim::make_emitter("fm_video", inner, seed), loop_s);
    for (double mhz : warm) e->warm(mhz * 1e6, 1);
    return e;
  });
}

// The PAL bars transmitter of the controller's watch tests, its carrier (at
// blanking) on 5,800 MHz.
nlohmann::json pal_bars_air() {
  const sim::CompositeTiming& timing = sim::composite_timing(sim::VideoStandard::pal);
  const double deviation_mhz = 5.6;
  const double blank_mhz = -2.8 + deviation_mhz * -timing.v_sync / (1 - timing.v_sync);
  return {
      {"seed", 11},
      // No input noise: drawing it costs the air more than the signal.
      {"noise_db", -1000},
      {"adapter", {{"tau_us", 5.6}, {"dc_offset_a", {37, -23}}}},
      {"emitters",
       {{
           {"type", "looped_fm_video"},
           {"loop_s", 0.16},
           // Where every open starts, and where offset tuning puts the
           // hardware centre for the watch.
           {"warm_mhz", {5769, 5795}},
           {"mhz", kWatchHz * 1e-6 + blank_mhz},
           {"level_db", -30},
           {"standard", "PAL"},
           {"content", "bars75"},
           {"deviation_mhz", deviation_mhz},
           {"setup", false},
       }}},
  };
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: soak_sampler_chain [--seconds N] [--pacing realtime|consumed]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::string pacing = "realtime";
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (a + 1 >= argc) usage();
    if (arg == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(argv[++a], &end);
      if (*end != '\0' || !(seconds >= 5) || seconds > 86'400) usage();
    } else if (arg == "--pacing") {
      pacing = argv[++a];
      if (pacing != "realtime" && pacing != "consumed") usage();
    } else {
      usage();
    }
  }

  register_looped_fm_video();
  sim::usb::Bus bus;
  const std::string scene = bus.folder() + "/scene.json";
  std::ofstream(scene) << pal_bars_air().dump();
  ::setenv("SIM_SCENE", scene.c_str(), 1);
  sim::usb::DeviceSpec spec;
  spec.speed = 4;
  spec.chip = {{"model", "rtl8822b"}, {"pacing", {{"mode", pacing}}}};
  if (pacing == "consumed") spec.chip["pacing"]["cap"] = 1.0;
  bus.add(spec);

  zk::set_log_sink(on_log);
  std::atomic<uint64_t> pictures{0};
  zk::Radio radio([&](zk::Frame const& f) {
    if (f.row_to >= f.height) pictures.fetch_add(1);
  });
  radio.set_offset_tuning(true);
  const auto opening = Clock::now();
  radio.open(-1);
  const double open_s = std::chrono::duration<double>(Clock::now() - opening).count();
  radio.watch(kWatchHz, zk::Kind::analog);

  // The first seconds carry the tuning and the acquisition; the measured
  // span starts after them.
  constexpr int kSettleS = 3;
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(kSettleS));
  nlohmann::json status = nlohmann::json::parse(radio.status_json());
  const long tid = g_worker_tid.load();
  const double worker_at = tid > 0 ? thread_cpu_s(tid) : -1;
  const double process_at = process_cpu_s();
  const uint64_t banks_at = status.value("banks", uint64_t(0));
  const uint64_t pictures_at = pictures.load();
  const auto span_start = Clock::now();

  double fps_sum = 0, dsp_max = 0, decode_max = 0;
  int fps_count = 0;
  for (int s = kSettleS + 1; s <= int(seconds); ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    status = nlohmann::json::parse(radio.status_json());
    fps_sum += status["video"].value("fps", 0.0);
    dsp_max = std::max(dsp_max, status.value("dsp_load", 0.0));
    decode_max = std::max(decode_max, status.value("decode_load", 0.0));
    ++fps_count;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - span_start).count();
  const double worker_end = tid > 0 ? thread_cpu_s(tid) : -1;
  const double process_end = process_cpu_s();
  const uint64_t banks = status.value("banks", uint64_t(0)) - banks_at;
  const uint64_t shown = pictures.load() - pictures_at;
  radio.close();
  zk::set_log_sink(nullptr);
  ::unsetenv("SIM_SCENE");

  const uint64_t stream_dropped = status.value("stream_dropped", uint64_t(0));
  const uint64_t dropped = status.value("dropped", uint64_t(0));
  const uint64_t decode_dropped = status.value("decode_dropped", uint64_t(0));
  const double worker_share = worker_at >= 0 && worker_end >= 0 ? (worker_end - worker_at) / wall : -1;
  const double process_cores = (process_end - process_at) / wall;
  const double air_rate = double(banks) * kBankS / wall;
  const double fps = fps_count > 0 ? fps_sum / fps_count : 0;
  nlohmann::json const& video = status["video"];

  std::printf("pacing %s, %.0f s measured after %d s, open %.3f s, rx_state %s, %s, usb3 %s\n", pacing.c_str(),
              wall, kSettleS, open_s, status.value("rx_state", "?").c_str(), status.value("chip", "?").c_str(),
              status.value("usb3", false) ? "yes" : "no");
  std::printf("%8s %8s %8s | %7s %7s %7s | %7s %7s | %7s %7s | %4s %4s %4s %5s\n", "str_drop", "dropped", "dec_drop",
              "air", "fps", "sink", "worker", "process", "dsp_max", "dec_max", "acq", "loss", "reph", "std");
  std::printf("%8llu %8llu %8llu | %6.3fx %7.3f %7.3f | %6.1f%% %6.2fc | %7.3f %7.3f | %4d %4d %4d %5s\n",
              static_cast<unsigned long long>(stream_dropped), static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(decode_dropped), air_rate, fps, double(shown) / wall,
              worker_share * 100, process_cores, dsp_max, decode_max, video.value("acquisitions", 0),
              video.value("losses", 0), video.value("rephases", 0), video.value("std", "?").c_str());
  if (g_workers.load() > 1) std::printf("note: %d sampler workers during the run; the last one measured\n", g_workers.load());
  const bool ok = stream_dropped == 0 && dropped == 0 && decode_dropped == 0;
  std::printf("%s\n", ok ? "no drops" : "DROPS");
  return ok ? 0 : 1;
}
