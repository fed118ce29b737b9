// The emulated RTL8822C / RTL8822E against what their users need of them:
// register and RF access through libusb fast enough that a Jaguar3
// bring-up's tens of thousands of transfers cost little, the calibration
// engines' polls and read-outs cheap, a whole chip-level bring-up well
// inside a test's time, and a transmit block recorded at once.
#include "driver/clock.h"
#include "tests/sim/chip/j3_libusb.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace sim::chip;
using sim::chip::testing::FakeAdapter;
using sim::chip::testing::J3Host;

void put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
}

struct Adapter {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
  FakeAdapter fake;
  explicit Adapter(Die die) : fake(die) {}
  int write(uint32_t addr, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    return fake.port().write(addr, b, 4);
  }
  uint32_t read(uint32_t addr) {
    uint8_t b[4] = {};
    fake.port().read(addr, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
};

void BM_RfWindowWrite(benchmark::State& state) {
  Adapter a(Die::c);
  uint32_t v = 0x12345;
  for (auto _ : state) benchmark::DoNotOptimize(a.write(0x3C60, 0xABC00000 | (v++ & 0xFFFFF)));
}
BENCHMARK(BM_RfWindowWrite);

void BM_RfWindowRead(benchmark::State& state) {
  Adapter a(Die::c);
  for (auto _ : state) benchmark::DoNotOptimize(a.read(0x3C60));
}
BENCHMARK(BM_RfWindowRead);

// One RTL8822E efuse byte: read-modify-write of REG 0x30, then the read
// that finds bit 29 and the byte.
void BM_Rtl8822eEfuseByte(benchmark::State& state) {
  Adapter a(Die::e);
  J3Host h(a.fake.port());
  h.efuse_power_e(true);
  uint16_t p = 0;
  for (auto _ : state) {
    a.write(0x0030, (a.read(0x0030) & 0xD8000000u) | uint32_t(p++ & 0x7FF) << 16);
    benchmark::DoNotOptimize(a.read(0x0030));
  }
}
BENCHMARK(BM_Rtl8822eEfuseByte);

// One one-shot of the IQK engine: the command and its start, the 0x2D9C
// and 0x1BFC reads.
void BM_IqkOneShot(benchmark::State& state) {
  Adapter a(Die::c);
  for (auto _ : state) {
    a.write(0x1B00, 0x418);
    a.write(0x1B00, 0x419);
    benchmark::DoNotOptimize(a.read(0x2D9C));
    benchmark::DoNotOptimize(a.read(0x1BFC));
  }
}
BENCHMARK(BM_IqkOneShot);

// 10,000 reads of the offset read-out with the DAC in the loop, as one
// DACK measurement reads it at most.
void BM_OffsetReads10000(benchmark::State& state) {
  Adapter a(Die::c);
  auto k = a.fake.chip()->knobs();
  k.adc_offset[0] = {37, 1004};
  k.dac_offset[0] = {10, 3};
  k.offset_noise = 2;
  a.fake.chip()->set_knobs(k);
  a.write(0x1C3C, 0x88103);
  a.write(0x1810, 0x02D508C5);
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(a.read(0x2DBC));
  }
}
BENCHMARK(BM_OffsetReads10000)->Unit(benchmark::kMillisecond);

// The chip-level bring-up of the tests, over libusb, pauses slept on the
// manual clock; a fresh adapter each time (made outside the timing).
void BM_ScriptedBringUp(benchmark::State& state) {
  const Die die = state.range(0) == 0 ? Die::c : Die::e;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<Adapter>(die);
    J3Host h(a->fake.port());
    state.ResumeTiming();
    benchmark::DoNotOptimize(h.bring_up(die).ok);
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScriptedBringUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 20,480-byte block of three frames on bulk-OUT: decoded and recorded.
std::vector<uint8_t> data_block() {
  std::vector<uint8_t> b(20480, 0x5A);
  size_t at = 0;
  for (size_t len : {6800u, 6800u, 6784u}) {
    std::fill(b.begin() + long(at), b.begin() + long(at) + 48, 0);
    put32(&b[at], uint32_t(len - 48) | 48u << 16 | 1u << 26);
    put32(&b[at + 4], 1 | 0x12u << 8);
    if (at == 0) put32(&b[28], 3u << 24);
    at += len;
  }
  return b;
}

void BM_BulkOutDataBlockViaLibusb(benchmark::State& state) {
  Adapter a(Die::e);
  const auto block = data_block();
  for (auto _ : state) benchmark::DoNotOptimize(a.fake.port().bulk_out(0x05, block.data(), block.size()));
}
BENCHMARK(BM_BulkOutDataBlockViaLibusb);

void BM_BulkOutDataBlockChipShare(benchmark::State& state) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
  Link link;
  link.pid = 0xA81A;
  Rtl8822c chip(Die::e, Options{}, link);
  const auto block = data_block();
  for (auto _ : state) benchmark::DoNotOptimize(chip.bulk_out(0x05, block.data(), block.size(), false));
}
BENCHMARK(BM_BulkOutDataBlockChipShare);

}  // namespace
