// The RTL8822E calibrations against their bring-up budget: the DAC and IQ
// calibrations on the emulated RTL8822E in-process (no latency, the clock
// manual, so only host time counts), both on the fake bus at a real
// adapter's 125 us control round trip, and the control transfers of one
// power-tracking tick.

#include "driver/clock.h"
#include "driver/jaguar3/halrf_8822e.h"
#include "driver/libusb_transport.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"
#include "sim/usb/bus_control.h"

#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <memory>

namespace {

std::shared_ptr<Logger> quiet() {
  auto l = std::make_shared<Logger>();
  l->level = 5;
  return l;
}

// The emulated RTL8822E as a bring-up leaves it on channel 36, in-process,
// the clock manual.
struct InProcess {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
  std::unique_ptr<sim::chip::Rtl8822c> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  std::shared_ptr<Logger> logger = quiet();
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  InProcess() {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xA81A;
    chip = std::make_unique<sim::chip::Rtl8822c>(sim::chip::Die::e, sim::chip::Options{}, link);
    chip->preset_brought_up(36, 20);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter = std::make_unique<RtlAdapter>(transport, logger, config);
  }
  jaguar3::Halrf8822e make() { return jaguar3::Halrf8822e(*adapter, logger, config); }
};

void BM_DacCalibrate(benchmark::State& state) {
  InProcess p;
  auto cal = p.make();
  uint64_t transfers = 0;
  for (auto _ : state) {
    const uint64_t x0 = p.transport->ctrl_xfers();
    cal.dac_calibrate();
    transfers = p.transport->ctrl_xfers() - x0;
  }
  state.counters["transfers"] = double(transfers);
}
BENCHMARK(BM_DacCalibrate)->Unit(benchmark::kMillisecond);

// A fresh object each time: the IQ calibration with the first TX gain
// calibration, which reads the RF gain tables.
void BM_IqCalibrateFirst(benchmark::State& state) {
  InProcess p;
  uint64_t transfers = 0;
  for (auto _ : state) {
    auto cal = p.make();
    const uint64_t x0 = p.transport->ctrl_xfers();
    cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    transfers = p.transport->ctrl_xfers() - x0;
  }
  state.counters["transfers"] = double(transfers);
}
BENCHMARK(BM_IqCalibrateFirst)->Unit(benchmark::kMillisecond);

// The same object again: the gain tables are only sent, not read.
void BM_IqCalibrateAgain(benchmark::State& state) {
  InProcess p;
  auto cal = p.make();
  cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  uint64_t transfers = 0;
  for (auto _ : state) {
    const uint64_t x0 = p.transport->ctrl_xfers();
    cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    transfers = p.transport->ctrl_xfers() - x0;
  }
  state.counters["transfers"] = double(transfers);
}
BENCHMARK(BM_IqCalibrateAgain)->Unit(benchmark::kMillisecond);

// The DAC calibration and the first IQ calibration of a bring-up on the
// fake bus at 125 us per control transfer, writes pipelined inside a write
// batch, on the machine's clock.
void BM_CalibrateAt125us(benchmark::State& state) {
  sim::usb::Bus bus;
  sim::usb::DeviceSpec spec;
  spec.pid = 0xA81A;
  spec.chip = {{"model", "rtl8822e"}};
  const int id = bus.add(spec);
  auto knobs = bus.knobs(id);
  knobs.control_latency_us = 125;
  bus.set_knobs(id, knobs);
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n > 0) libusb_open(list[0], &handle);
  if (list) libusb_free_device_list(list, 1);
  auto* chip = bus.chip_as<sim::chip::Rtl8822c>(id);
  if (!chip || !handle || libusb_claim_interface(handle, 0) != 0) {
    state.SkipWithError("no adapter");
    if (handle) libusb_close(handle);
    libusb_exit(ctx);
    return;
  }
  chip->preset_brought_up(36, 20);
  auto logger = quiet();
  uint64_t transfers = 0;
  {
    auto t = std::make_shared<quarnell::UsbTransport>(handle, logger, ctx, nullptr, true,
                                                      quarnell::RxMode::kAsync, 0, 0,
                                                      quarnell::PoolExhaust::kPark, false);
    const quarnell::DeviceConfig config;
    RtlAdapter adapter(t, logger, config);
    for (auto _ : state) {
      jaguar3::Halrf8822e cal(adapter, logger, config);
      const uint64_t x0 = t->ctrl_xfers();
      t->write_batch_begin();
      cal.dac_calibrate();
      cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
      if (!t->write_batch_end()) state.SkipWithError("a write failed");
      transfers = t->ctrl_xfers() - x0;
    }
  }
  state.counters["transfers"] = double(transfers);
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(ctx);
}
BENCHMARK(BM_CalibrateAt125us)->Unit(benchmark::kMillisecond)->Iterations(3);

// One tick of the runtime thread's tracking on 149, both paths, the meters
// armed, the readings steady so that no re-lock runs.
void BM_PwrTrackTick(benchmark::State& state) {
  InProcess p;
  auto f = p.chip->jaguar3_faults();
  f.thermal[0] = {{0.0, 31}};
  f.thermal[1] = {{0.0, 29}};
  p.chip->set_jaguar3_faults(f);
  auto cal = p.make();
  cal.set_pwr_track_ctx(30, 30, 149);
  cal.pwr_track();  // arms the meters
  uint64_t transfers = 0;
  for (auto _ : state) {
    const uint64_t x0 = p.transport->ctrl_xfers();
    cal.pwr_track();
    transfers = p.transport->ctrl_xfers() - x0;
  }
  state.counters["transfers"] = double(transfers);
}
BENCHMARK(BM_PwrTrackTick)->Unit(benchmark::kMicrosecond);

}  // namespace
