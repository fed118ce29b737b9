// The RTL8822C calibrations against bring-up time: the offset measurement
// on a register stub, the IQ and DAC calibrations on the emulated chip
// in-process (no latency, pauses on a clock that only counts, so the host
// time is the driver's and the emulation's), both again on a link of
// 125 us per control transfer with writes pipelined 8 deep on the real
// clock, and one power-tracking step. Transfer counts are counters.

#include "driver/clock.h"
#include "driver/jaguar3/halrf_8822c.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

// Reaches the stage walk of the IQ calibration to count its transfers
// stage by stage.
class Halrf8822cTestAccess {
 public:
  static void restart_stages(jaguar3::Halrf8822c& h) {
    h.iqk_stage = 0;
    h.iqk_steps = 0;
    h.rxk_stage = 0;
  }
  static void stage(jaguar3::Halrf8822c& h) { h.iqk_by_path(); }
};

namespace {

constexpr uint32_t kLatencyUs = 125;

// Sleeps move the time on at once; nothing waits.
class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }

 private:
  time_point t_{};
};

std::shared_ptr<Logger> quiet() {
  auto l = std::make_shared<Logger>();
  l->level = 5;
  return l;
}

// Register reads answered from a fixed word, writes dropped.
class StubTransport final : public quarnell::ITransport {
 public:
  uint32_t word = 0;
  uint64_t reads = 0;
  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t) override { return uint8_t(read()); }
  uint16_t read16(uint16_t) override { return uint16_t(read()); }
  uint32_t read32(uint16_t) override { return read(); }
  uint32_t read() {
    ++reads;
    return word;
  }
  bool write8(uint16_t, uint8_t) override { return true; }
  bool write16(uint16_t, uint16_t) override { return true; }
  bool write32(uint16_t, uint32_t) override { return true; }
  bool write_bytes(uint16_t, const uint8_t*, size_t) override { return true; }
  bool write32_wide(uint32_t, uint32_t) override { return true; }
  uint32_t read32_wide(uint32_t) override { return word; }
  void write_batch_begin() override {}
  bool write_batch_end() override { return true; }
  void flush_writes() override {}
  uint64_t ctrl_xfers() const override { return reads; }
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return true; }
  int tx_sync(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return 0; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return {}; }
  TxStats tx_stats() const override { return {}; }
};

// A USB link in front of the chip: a read is one control transfer of
// 125 us; inside a write batch up to 8 writes are in flight, so a write
// costs an eighth of that, settled before a read, a drain or the batch's
// end; a write outside a batch is a transfer of its own. Time passes on the
// process's clock.
class LinkTransport final : public quarnell::ITransport {
 public:
  explicit LinkTransport(std::shared_ptr<sim::chip::ChipTransport> t) : t_(std::move(t)) {}

  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t a) override { return settle_then_read(), t_->read8(a); }
  uint16_t read16(uint16_t a) override { return settle_then_read(), t_->read16(a); }
  uint32_t read32(uint16_t a) override { return settle_then_read(), t_->read32(a); }
  bool write8(uint16_t a, uint8_t v) override { return charge_write(), t_->write8(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return charge_write(), t_->write16(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return charge_write(), t_->write32(a, v); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return charge_write(), t_->write_bytes(a, d, n); }
  bool write32_wide(uint32_t a, uint32_t v) override { return charge_write(), t_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return settle_then_read(), t_->read32_wide(a); }
  void write_batch_begin() override { ++depth_; }
  bool write_batch_end() override {
    if (depth_ > 0 && --depth_ == 0) settle();
    return true;
  }
  void flush_writes() override { settle(); }
  uint64_t ctrl_xfers() const override { return t_->ctrl_xfers(); }
  bool tx_async(uint8_t e, const uint8_t* d, size_t n, uint32_t ms) override { return t_->tx_async(e, d, n, ms); }
  int tx_sync(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync(e, d, n, ms); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync_data(e, d, n, ms); }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return 0; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return t_->usb_info(); }
  TxStats tx_stats() const override { return {}; }

 private:
  void charge_write() {
    if (depth_ == 0) {
      quarnell::clock().sleep_for(std::chrono::microseconds(kLatencyUs));
    } else if (++in_flight_ == 8) {
      settle();
    }
  }
  void settle() {
    if (in_flight_ == 0) return;
    quarnell::clock().sleep_for(std::chrono::nanoseconds(kLatencyUs * 1000 * in_flight_ / 8));
    in_flight_ = 0;
  }
  void settle_then_read() {
    settle();
    quarnell::clock().sleep_for(std::chrono::microseconds(kLatencyUs));
  }

  std::shared_ptr<sim::chip::ChipTransport> t_;
  int depth_ = 0;
  uint32_t in_flight_ = 0;
};

sim::chip::Link link_8812cu() {
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = 0xC812;
  link.speed = 4;
  link.max_packet = 1024;
  return link;
}

// The calibration object on the emulated RTL8822C in-process.
struct Rig {
  std::shared_ptr<Logger> logger = quiet();
  std::unique_ptr<sim::chip::Rtl8822c> chip =
      std::make_unique<sim::chip::Rtl8822c>(sim::chip::Die::c, sim::chip::Options{}, link_8812cu());
  std::shared_ptr<sim::chip::ChipTransport> chip_transport = std::make_shared<sim::chip::ChipTransport>(*chip);
  std::shared_ptr<quarnell::ITransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<jaguar3::Halrf8822c> cal;

  explicit Rig(bool over_link = false) {
    transport = over_link ? std::shared_ptr<quarnell::ITransport>(std::make_shared<LinkTransport>(chip_transport))
                          : std::shared_ptr<quarnell::ITransport>(chip_transport);
    adapter = std::make_unique<RtlAdapter>(transport, logger, config);
    cal = std::make_unique<jaguar3::Halrf8822c>(*adapter, logger);
  }
  uint64_t transfers() const { return chip_transport->ctrl_xfers(); }
};

void BM_DackMode100Settled(benchmark::State& state) {
  auto stub = std::make_shared<StubTransport>();
  stub->word = 3u << 12 | 1021u;  // (+3, -3): settled, no spread
  quarnell::DeviceConfig config;
  auto logger = quiet();
  RtlAdapter adapter(stub, logger, config);
  jaguar3::Halrf8822c cal(adapter, logger);
  uint32_t a = 0, b = 0;
  for (auto _ : state) {
    cal.dack_mode(a, b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.counters["reads"] = double(stub->reads) / double(state.iterations());
}
BENCHMARK(BM_DackMode100Settled)->Unit(benchmark::kMicrosecond);

void BM_IqCalibrate20MHz(benchmark::State& state) {
  CountingClock clock;
  quarnell::ScopedClock installed(clock);
  Rig rig;
  uint64_t n0 = rig.transfers();
  for (auto _ : state) rig.cal->phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  state.counters["transfers"] = double(rig.transfers() - n0) / double(state.iterations());
  n0 = rig.transfers();
  rig.cal->nctl();
  state.counters["nctl_transfers"] = double(rig.transfers() - n0);
  // The stage walk once more on the context the runs left, stage by stage.
  Halrf8822cTestAccess::restart_stages(*rig.cal);
  for (int stage = 0; stage < 7; ++stage) {
    n0 = rig.transfers();
    Halrf8822cTestAccess::stage(*rig.cal);
    state.counters["stage" + std::to_string(stage) + "_transfers"] = double(rig.transfers() - n0);
  }
}
BENCHMARK(BM_IqCalibrate20MHz)->Unit(benchmark::kMillisecond);

void BM_DacCalibrateZeroOffsets(benchmark::State& state) {
  CountingClock clock;
  quarnell::ScopedClock installed(clock);
  Rig rig;
  const uint64_t n0 = rig.transfers();
  for (auto _ : state) rig.cal->dac_calibrate();
  state.counters["transfers"] = double(rig.transfers() - n0) / double(state.iterations());
}
BENCHMARK(BM_DacCalibrateZeroOffsets)->Unit(benchmark::kMillisecond);

// Both bring-up calibrations as the bring-up runs them, inside one write
// batch, on the link and the steady clock: what they add to a bring-up.
void BM_BothOverTheLink(benchmark::State& state) {
  Rig rig(true);
  uint64_t n0 = rig.transfers();
  for (auto _ : state) {
    rig.transport->write_batch_begin();
    rig.cal->dac_calibrate();
    rig.cal->phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    rig.transport->write_batch_end();
  }
  state.counters["transfers"] = double(rig.transfers() - n0) / double(state.iterations());
}
BENCHMARK(BM_BothOverTheLink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PwrTrackWithoutLck(benchmark::State& state) {
  CountingClock clock;
  quarnell::ScopedClock installed(clock);
  Rig rig;
  rig.cal->pwr_track();  // the baselines
  const uint64_t n0 = rig.transfers();
  for (auto _ : state) rig.cal->pwr_track();
  state.counters["transfers"] = double(rig.transfers() - n0) / double(state.iterations());
}
BENCHMARK(BM_PwrTrackWithoutLck)->Unit(benchmark::kMicrosecond);

}  // namespace
