// The Receiver against the 40 MS/s stream (a bank every 204.8 us) on the
// fake bus and the emulated adapter, on the machine's clock: streaming
// pre-built banks with a callback that does nothing (the per-bank hook's
// cost is this run's time per bank less the bare stream's), a retune from
// `set` to the first bank of the new run, a gain-only `set` to the first
// bank that shows it, the open with the full bring-up, and the RTL8822C
// stream on pre-built packets.

#include "bench/realtime.h"
#include "driver/logger.h"
#include "sampler/receiver.h"
#include "sampler/stream8822c.h"
#include "sim/chip/rtl8822b.h"
#include "sim/usb/bus_control.h"
#include "tests/sampler/receiver_test_access.h"
#include "tests/sampler/session_test_access.h"
#include "tests/sampler/stream8822c_script.h"
#include "tests/sampler/stream_script.h"

#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 8192;

std::shared_ptr<Logger> quiet() {
  auto log = std::make_shared<Logger>();
  log->level = 5;
  return log;
}

// Adopts the one device of the bus as a bring-up leaves it.
std::unique_ptr<wsdr::Session> adopt(sim::usb::Bus& bus, int id, wsdr::OpenOpts const& o, char const* chip_text) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init");
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < n && handle == nullptr; ++i) libusb_open(list[i], &handle);
  libusb_free_device_list(list, 1);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) throw std::runtime_error("open");
  auto s = std::make_unique<wsdr::Session>(nullptr);
  wsdr::SessionTestAccess::adopt(*s, ctx, handle, 0, true, chip_text);
  bus.chip_as<sim::chip::Rtl8822b>(id)->preset_brought_up(o.channel, o.width_mhz);
  return s;
}

wsdr::RxSettings at(double mhz, int rate_sel, double gain_db = 15) {
  wsdr::RxSettings s;
  s.freq_hz = mhz * 1e6;
  s.rate_sel = rate_sel;
  s.gain_db = gain_db;
  return s;
}

// Waits (real time) until the predicate holds.
template <typename F>
bool wait_for(F f, double seconds = 20) {
  const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
  while (!f()) {
    if (Clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Pre-built banks as fast as the fake serves them, through the worker and
// its per-bank hook, with a callback that does nothing.
void BM_ReceiverStreamsPrebuiltBanks(benchmark::State& state) {
  const uint32_t banks = uint32_t(state.range(0));
  sim::usb::Bus bus;
  const int id = bus.add(sim::usb::DeviceSpec{});
  wsdr::test::Script script;
  script.banks(0, banks);
  for (auto _ : state) {
    wsdr::Receiver rx(quiet());
    wsdr::ReceiverTestAccess::set_opener(
        rx, [&](std::shared_ptr<Logger> const&, wsdr::OpenOpts const& o) { return adopt(bus, id, o, "RTL8822B"); });
    rx.open(0xB812, at(5769, 1), -1, "", -1);
    auto* chip = bus.chip_as<sim::chip::Rtl8822b>(id);
    chip->script_in(chip->stream().image_starts + 1, script.frames);
    std::atomic<uint32_t> seen{0};
    Clock::time_point first, last;
    rx.start([&](uint8_t const*, size_t, wsdr::BankMeta const&) {
      const uint32_t n = seen.load(std::memory_order_relaxed);
      if (n == 0) first = Clock::now();
      if (n + 1 == banks) last = Clock::now();
      seen.store(n + 1, std::memory_order_release);
    });
    if (!wait_for([&] { return seen.load(std::memory_order_acquire) >= banks; })) {
      state.SkipWithError("banks missing");
      break;
    }
    rx.stop();
    state.SetIterationTime(std::chrono::duration<double>(last - first).count() / double(banks - 1) * double(banks));
  }
  bench::report_samples(state, int64_t(banks) * kSamples);
}
BENCHMARK(BM_ReceiverStreamsPrebuiltBanks)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// A Receiver opened through the real session: the full bring-up of the
// emulated RTL8812BU through the driver.
//
// The callback itself notes the first bank that meets what a benchmark
// waits for (a new run, or the new gain), with its time and the number of
// banks handed out so far, so that the figure does not depend on when the
// benchmark's thread gets the one core back; that thread sleeps meanwhile
// instead of spinning against the worker.
struct Opened {
  sim::usb::Bus bus;
  int id = 0;
  std::unique_ptr<wsdr::Receiver> rx;
  std::atomic<uint64_t> banks{0};
  std::atomic<uint32_t> gen{0};

  // What the callback waits for: 0 nothing, 1 a bank of a run other than
  // `old_gen`, 2 a bank showing `want_gain`.
  std::atomic<int> waiting{0};
  std::atomic<uint32_t> old_gen{0};
  std::atomic<double> want_gain{0};
  std::atomic<bool> met{false};
  Clock::time_point met_at{};
  uint64_t met_banks = 0;

  explicit Opened(nlohmann::json chip = nlohmann::json{{"model", "rtl8822b"}}, int urb_depth = 0) {
    sim::usb::DeviceSpec spec;
    spec.chip = std::move(chip);
    id = bus.add(spec);
    rx = std::make_unique<wsdr::Receiver>(quiet());
    wsdr::RxSettings s = at(5769, 1);
    s.urb_depth = urb_depth;
    rx->open(0xB812, s, -1, "", -1);
  }
  void start() {
    rx->start([this](uint8_t const*, size_t, wsdr::BankMeta const& m) {
      gen.store(m.gen);
      const uint64_t n = banks.fetch_add(1) + 1;
      const int w = waiting.load(std::memory_order_acquire);
      const bool hit = (w == 1 && m.gen != old_gen.load()) || (w == 2 && std::abs(m.gain_db - want_gain.load()) < 1e-6);
      if (hit && !met.load(std::memory_order_relaxed)) {
        met_at = Clock::now();
        met_banks = n;
        met.store(true, std::memory_order_release);
      }
    });
  }
  // Arms the wait; `old_gen` or `want_gain` is set before.
  void arm(int what) {
    met.store(false);
    waiting.store(what, std::memory_order_release);
  }
  // Sleeps (real time) until the callback saw what it waits for.
  bool wait_met(double seconds = 20) {
    const auto limit = Clock::now() + std::chrono::duration<double>(seconds);
    while (!met.load(std::memory_order_acquire)) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiting.store(0);
    return true;
  }
  // Sleeps until n banks came.
  bool wait_banks(uint64_t n) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (banks.load() < n) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

void BM_OpenWithTheFullBringUp(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Opened o;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_OpenWithTheFullBringUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// `set` to another channel until the first bank of the new run: the 30 ms
// debounce, the driver's retune, the start sequence and its 10 ms drain.
// With the air rendered (0), the emulated chip renders a bank for every
// posted transfer (51 banks at 256) before the first completes, as it
// serves them as fast as they are taken; with pre-built banks (1) it
// sends them at once, which leaves the Receiver's own time.
void BM_SetToTheFirstBankOfTheNewRun(benchmark::State& state) {
  const bool prebuilt = state.range(0) != 0;
  Opened o;
  auto* chip = o.bus.chip_as<sim::chip::Rtl8822b>(o.id);
  wsdr::test::Script script;
  script.banks(0, 40);
  // The banks of the run that the next image start begins.
  auto next_run = [&] {
    if (prebuilt) chip->script_in(chip->stream().image_starts + 1, script.frames);
  };
  next_run();
  o.start();
  o.wait_banks(11);
  const double mhz[2] = {5800, 5769};
  int i = 0;
  for (auto _ : state) {
    next_run();
    o.old_gen = o.gen.load();
    o.arm(1);
    const auto t0 = Clock::now();
    o.rx->set(at(mhz[i++ % 2], 1));
    if (!o.wait_met()) {
      state.SkipWithError("no new run");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(o.met_at - t0).count());
    o.wait_banks(o.banks.load() + 10);
  }
  o.rx->stop();
}
BENCHMARK(BM_SetToTheFirstBankOfTheNewRun)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A gain-only `set`: banks from the call to the first that shows the gain.
// The stream marks a new gain from the first bank the chip can have
// captured with it, so the banks that wait completed in the host when the
// gain is written count in full: with the emulated chip serving banks as
// fast as they are taken (0) every posted transfer has completed, 256 of
// them or 51 banks; capturing in real time (1) it renders the air slower
// than real time on one core, so the host again finds them all waiting;
// with 8 transfers posted (2) only what the stream's steps take is left.
void BM_GainOnlySetToTheFirstBankShowingIt(benchmark::State& state) {
  const int urb_depth = state.range(0) == 2 ? 8 : 0;
  Opened o(nlohmann::json{{"model", "rtl8822b"}, {"pacing", state.range(0) == 1 ? "realtime" : "consumed"}},
           urb_depth);
  o.start();
  o.wait_banks(11);
  const double gains[2] = {30, 15};
  int i = 0;
  double banks_between = 0;
  for (auto _ : state) {
    const double g = gains[i++ % 2];
    o.want_gain = (80 - wsdr::igi_for(g, false)) * 0.95;
    o.arm(2);
    wsdr::RxSettings s = at(5769, 1, g);
    s.urb_depth = urb_depth;
    const uint64_t before = o.banks.load();
    const auto t0 = Clock::now();
    o.rx->set(s);
    if (!o.wait_met()) {
      state.SkipWithError("gain never shown");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(o.met_at - t0).count());
    banks_between += double(o.met_banks - before);
  }
  state.counters["banks"] = benchmark::Counter(banks_between, benchmark::Counter::kAvgIterations);
  o.rx->stop();
}
BENCHMARK(BM_GainOnlySetToTheFirstBankShowingIt)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The RTL8822C stream on pre-built packets that the emulated chip sends as
// fast as they are taken.
void BM_Stream8822cRun(benchmark::State& state) {
  const uint32_t banks = uint32_t(state.range(0));
  sim::usb::Bus bus;
  sim::usb::DeviceSpec spec;
  spec.pid = 0xC812;
  spec.chip = {{"model", "rtl8822c"}, {"strict", false}};
  const int id = bus.add(spec);
  wsdr::OpenOpts o;
  std::unique_ptr<wsdr::Session> session = adopt(bus, id, o, "RTL8822C");
  session->reg().set_cap(4);
  auto* chip = bus.chip_as<sim::chip::Rtl8822b>(id);
  const std::vector<wsdr::test::Packet> packets = wsdr::test::banks8822c(0, banks);
  wsdr::StreamCfg cfg;
  cfg.ring.rate_sel = 4;
  cfg.ring.igi = 64;
  cfg.transfers = 256;
  for (auto _ : state) {
    chip->script_in(chip->stream().image_starts + 1, packets);
    wsdr::Stream8822c stream(*session, cfg);
    wsdr::StreamResult r;
    Clock::time_point first, last;
    stream.run(
        [&](uint8_t const*, wsdr::BankInfo const& info) {
          if (info.seq == 0) first = Clock::now();
          last = Clock::now();
          return info.seq + 1 < banks;
        },
        nullptr, r);
    if (r.banks != banks) {
      state.SkipWithError(("banks missing: " + r.error).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - first).count() / double(banks - 1) * double(banks));
  }
  // The banks stand for 5 MS/s at this rate shift, but the ratio is given
  // against 40 MS/s like every other stream.
  bench::report_samples(state, int64_t(banks) * kSamples);
}
BENCHMARK(BM_Stream8822cRun)->Arg(400)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
