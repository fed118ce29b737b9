// The Jaguar2 radio against what it competes with: a bring-up against the
// application's 4 s retry after a failed open, a retune against the
// sampler's 30 ms debounce. The chip is the emulated RTL8822B in-process.
// On the manual clock its pauses and the link's latency take no real time,
// so the host time measured is the driver's and the emulation's; the
// "emulated_s_at_125us" counters give what the same work takes on a link
// with 125 us per control transfer. The real-clock bring-ups pay that time
// for real.

#include "driver/clock.h"
#include "driver/jaguar2/halrf_8822b.h"
#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLatencyUs = 125;
constexpr SelectedChannel kCh36 = {36, 0, CHANNEL_WIDTH_20, 0};
constexpr SelectedChannel kCh152 = {152, 1, CHANNEL_WIDTH_40, 0};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The bring-up's stages as its own info lines close them. A line closes the
// stage of the transfers since the line before it.
enum Stage { kPower, kEfuse, kFirmware, kMac, kTables, kKfree, kChannel, kLck, kIqk, kTxPower, kRest, kStages };
constexpr std::array<const char*, kStages> kStageNames = {"power", "efuse",   "firmware", "mac", "tables",  "kfree",
                                                          "channel", "lck", "iqk",      "tx_power", "rest"};

Stage stage_closed_by(std::string_view line) {
  auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
  if (starts("Jaguar2: pre_init_system_cfg") || starts("Jaguar2: power-") || starts("Jaguar2 chip:") ||
      starts("Jaguar2: init_system_cfg"))
    return kPower;
  if (starts("Jaguar2 DLFW") || starts("RtlJaguar2Device: firmware booted")) return kFirmware;
  if (starts("Jaguar2: priority_queue_cfg") || starts("Jaguar2: init_mac_cfg") || starts("Jaguar2: init_usb_cfg") ||
      starts("RtlJaguar2Device: MAC cfg"))
    return kMac;
  if (starts("Jaguar2: EFUSE")) return kEfuse;
  if (starts("Jaguar2: applying") || starts("Jaguar2: BB/AGC/RF tables") || starts("RtlJaguar2Device: PHY tables"))
    return kTables;
  if (starts("Jaguar2 kfree")) return kKfree;
  if (starts("Jaguar2: channel set")) return kChannel;
  if (starts("Jaguar2: LCK")) return kLck;
  if (starts("Jaguar2 IQK")) return kIqk;
  if (starts("Jaguar2/8822B: VHT TXAGC") || starts("Jaguar2: TXAGC")) return kTxPower;
  return kRest;
}

// A log whose every line is handed to a callback (each line arrives in one
// flushed write).
class LineLog {
 public:
  template <typename F>
  explicit LineLog(F f) : on_line_(std::move(f)) {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* buf, size_t n) -> ssize_t {
      static_cast<LineLog*>(self)->on_line_(std::string_view(buf, n));
      return ssize_t(n);
    };
    file_ = fopencookie(this, "w", io);
    setvbuf(file_, nullptr, _IOLBF, 0);
  }
  ~LineLog() { std::fclose(file_); }
  FILE* file() const { return file_; }

 private:
  std::function<void(std::string_view)> on_line_;
  FILE* file_ = nullptr;
};

std::shared_ptr<Logger> quiet_logger(FILE* to) {
  auto l = std::make_shared<Logger>();
  l->level = to ? 1 : 5;
  if (to) l->log = to;
  l->sink = quarnell::EventSink{nullptr, 0, false};
  return l;
}

// A radio on a fresh emulated chip, the way the driver core makes one.
struct Bench {
  std::shared_ptr<Logger> logger;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  std::unique_ptr<RtlJaguar2Device> radio;

  explicit Bench(std::shared_ptr<Logger> log, quarnell::DeviceConfig config = {}) : logger(std::move(log)) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    chip = std::make_unique<sim::chip::Rtl8822b>(sim::chip::Options{}, link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    RtlAdapter adapter(transport, logger, config);
    radio = std::make_unique<RtlJaguar2Device>(adapter, logger, jaguar2::ChipVariant::kRtl8822b, config);
  }
  uint64_t transfers() const { return transport->ctrl_xfers() + transport->bulk_outs(); }
};

FILE* dev_null() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

// ---------------------------------------------------------------- bring-up

// The whole bring-up on the manual clock at zero latency; one run more
// counts the transfers by stage and the emulated time at 125 us.
void BM_InitWriteInProcess(benchmark::State& state) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>(quiet_logger(dev_null()));
    state.ResumeTiming();
    b->radio->InitWrite(kCh152);
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }

  std::array<uint64_t, kStages> by_stage{};
  Bench* current = nullptr;
  uint64_t seen = 0;
  LineLog lines([&](std::string_view line) {
    if (!current || line.size() < 13) return;
    const uint64_t now = current->transfers();
    by_stage[stage_closed_by(line.substr(13))] += now - seen;
    seen = now;
  });
  Bench b(quiet_logger(lines.file()));
  current = &b;
  b.transport->set_latency_us(kLatencyUs);
  const auto t0 = clock.now();
  b.radio->InitWrite(kCh152);
  const double emulated = seconds(clock.now() - t0);
  by_stage[kRest] += b.transfers() - seen;
  current = nullptr;
  for (int s = 0; s < kStages; ++s) state.counters[std::string("x_") + kStageNames[size_t(s)]] = double(by_stage[size_t(s)]);
  state.counters["transfers"] = double(b.transfers());
  state.counters["emulated_s_at_125us"] = emulated;
}
BENCHMARK(BM_InitWriteInProcess)->Unit(benchmark::kMillisecond);

// The bring-up paying 125 us per control transfer and every pause on the
// machine's clock: direct tables (0) or the tables through the firmware
// (offload 3).
void BM_InitWriteRealClockAt125us(benchmark::State& state) {
  quarnell::DeviceConfig config;
  config.tuning.fw_table_offload = int(state.range(0));
  uint64_t transfers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>(quiet_logger(dev_null()), config);
    b->transport->set_latency_us(kLatencyUs);
    state.ResumeTiming();
    b->radio->InitWrite(kCh152);
    state.PauseTiming();
    transfers = b->transfers();
    b.reset();
    state.ResumeTiming();
  }
  state.counters["transfers"] = double(transfers);
}
BENCHMARK(BM_InitWriteRealClockAt125us)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- after bring-up

struct UpBench : Bench {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  UpBench() : Bench(quiet_logger(nullptr)) { radio->InitWrite(kCh36); }
  size_t writes_in(uint32_t lo, uint32_t hi) const {
    size_t n = 0;
    for (const auto& a : transport->trace()) n += a.op == 'w' && a.addr >= lo && a.addr <= hi;
    return n;
  }
};

void BM_IqkMarkersPresent(benchmark::State& state) {
  UpBench b;
  const uint64_t t0 = b.transfers();
  int64_t runs = 0;
  for (auto _ : state) {
    auto cal = jaguar2::make_jaguar2_calibration(jaguar2::ChipVariant::kRtl8822b, b.radio->adapter(), b.logger,
                                                 b.radio->hal().version.cut, true);
    cal->iqk_trigger(false);
    ++runs;
  }
  state.counters["transfers"] = double(b.transfers() - t0) / double(runs);
}
BENCHMARK(BM_IqkMarkersPresent)->Unit(benchmark::kMillisecond);

void BM_ApplyTxPowerEfuseCached(benchmark::State& state) {
  UpBench b;
  auto& hal = b.radio->hal();
  hal.apply_tx_power(36, 0, 0, 0, nullptr);  // the efuse map cached
  const uint64_t t0 = b.transfers();
  int64_t runs = 0;
  for (auto _ : state) {
    hal.apply_tx_power(36, 0, 0, 0, nullptr);
    ++runs;
  }
  state.counters["transfers"] = double(b.transfers() - t0) / double(runs);
  b.transport->set_tracing(true);
  hal.apply_tx_power(36, 0, 0, 0, nullptr);
  state.counters["writes"] = double(b.writes_in(0, 0xFFFFFFFF));
}
BENCHMARK(BM_ApplyTxPowerEfuseCached)->Unit(benchmark::kMicrosecond);

// Retunes between two 20 MHz channels of one sub-band with a TX-power
// offset in force, so every retune re-applies the TXAGC words.
void BM_SetMonitorChannelWithOffset(benchmark::State& state) {
  UpBench b;
  b.radio->SetTxPowerOffsetQdb(4);
  bool other = false;
  auto retune = [&] {
    b.radio->SetMonitorChannel({uint8_t(other ? 40 : 44), 0, CHANNEL_WIDTH_20, 0});
    other = !other;
  };
  retune();
  const uint64_t t0 = b.transfers();
  int64_t runs = 0;
  for (auto _ : state) {
    retune();
    ++runs;
  }
  state.counters["transfers"] = double(b.transfers() - t0) / double(runs);
  b.transport->set_tracing(true);
  retune();
  state.counters["txagc_writes"] = double(b.writes_in(0x1D00, 0x1DFF));
  state.counters["writes"] = double(b.writes_in(0, 0xFFFFFFFF));
  b.transport->set_tracing(false);
  b.radio->SetTxPowerOffsetQdb(0);
  const uint64_t t1 = b.transfers();
  retune();
  state.counters["transfers_without_setting"] = double(b.transfers() - t1);
}
BENCHMARK(BM_SetMonitorChannelWithOffset)->Unit(benchmark::kMicrosecond);

void BM_PwrTrackUnchangedSwing(benchmark::State& state) {
  UpBench b;
  uint8_t thermal = 0, baseline = 0;
  b.radio->hal().read_thermal(thermal, baseline);
  jaguar2::Halrf8822b cal(b.radio->adapter(), b.logger, b.radio->hal().version.cut, true);
  cal.set_pwr_track_ctx(baseline, 36);
  for (int i = 0; i < 4; ++i) cal.pwr_track(40);  // the average settles and the first write is done
  const uint64_t t0 = b.transfers();
  int64_t runs = 0;
  for (auto _ : state) {
    cal.pwr_track(40);
    ++runs;
  }
  state.counters["transfers"] = double(b.transfers() - t0) / double(runs);
}
BENCHMARK(BM_PwrTrackUnchangedSwing);

}  // namespace
