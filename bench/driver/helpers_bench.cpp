// Costs of the driver's chip-independent helpers on the transmit and
// measurement paths: the radiotap walk of an injected frame, the transfer
// plan of a batch, the link verdict, the histogram evaluation, one feed of
// the per-path accumulator, and the tone list with the 11ac mask image.

#include "driver/channel_busy.h"
#include "driver/link_quality.h"
#include "driver/radiotap.h"
#include "driver/rtl_adapter.h"
#include "driver/tonemask.h"
#include "driver/tx_agg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// TSFT, flags, rate, channel, TX flags, MCS and VHT: 40 bytes.
const std::vector<uint8_t> kHeader40 = [] {
  // Multi-byte fields are little-endian and sit at their natural alignment after the 8-byte fixed
  // part. The timestamp takes bytes 8 to 15 and stays zero; byte 27 is padding that brings VHT to
  // an even offset, and its 12 bytes end at 40, the length stored in byte 2.
  std::vector<uint8_t> h(40, 0);
  h[2] = 40;
  h[4] = 0x0F;  // present: bits 0-3, 15, 19, 21
  h[5] = 0x80;
  h[6] = 0x28;
  h[16] = 0x10;                       // flags
  // In units of 500 kb/s: 0x6C is 108, or 54 Mb/s.
  h[17] = 0x6C;                       // rate
  // Low byte first: 0x14 * 256 + 0x3C = 5120 + 60 = 5180.
  h[18] = 0x3C; h[19] = 0x14;         // channel 5180
  h[22] = 0x08;                       // TX flags: no ACK
  h[24] = 0x37; h[25] = 0x15; h[26] = 7;  // MCS
  // Byte 31 is the bandwidth, where 4 means 80 MHz. Byte 32 holds the first user's MCS in the high
  // half and its stream count in the low half, so 0x92 is MCS 9 with two streams. Byte 36 selects
  // LDPC coding.
  h[28] = 0x45; h[31] = 4; h[32] = 0x92; h[36] = 1;  // VHT
  return h;
}();

void BM_RadiotapDecode40(benchmark::State& state) {
  for (auto _ : state) {
    // Handing the pointer out makes the compiler assume the bytes may be read or changed
    // elsewhere, so the decode has to be done again on each pass.
    benchmark::DoNotOptimize(kHeader40.data());
    const quarnell::RadiotapTx tx =
        quarnell::decode_radiotap_tx(kHeader40.data(), int(kHeader40.size()));
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_RadiotapDecode40);

void BM_PlanTxAgg(benchmark::State& state) {
  const size_t frames = size_t(state.range(0));
  std::vector<size_t> lengths(frames);
  // The product is taken before the remainder, so lengths run from 100 up to at most 599: i = 13
  // gives 100 + 481 = 581, and i = 14 wraps to 100 + 18 = 118. The mix is uneven but the same on
  // every run.
  for (size_t i = 0; i < frames; ++i) lengths[i] = 100 + 37 * i % 500;
  const quarnell::TxAggLimits limits{48, 512, 65536, uint32_t(frames), 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(lengths.data());
    TxAggPlan plan = quarnell::plan_tx_agg(lengths.data(), lengths.size(), limits);
    benchmark::DoNotOptimize(plan.total);
  }
}
BENCHMARK(BM_PlanTxAgg)->Arg(3)->Arg(32);

// One fixed input is judged over and over, so the figure is for a single path through the verdict.
// The gain value 40 lies strictly between its floor of 28 and its ceiling of 127.
void BM_ClassifyLinkHealth(benchmark::State& state) {
  const quarnell::LinkHealthThresholds t{66, 38, -47, -49, 16, 30, 300, 28, 127};
  quarnell::LinkHealthInput in;
  in.frames = 100;
  in.rssi_raw = 50;
  in.snr_hdb = 25;
  in.evm_hdb = -45;
  in.evm_present = true;
  in.false_alarms_present = true;
  in.false_alarms = 250;
  in.igi_present = true;
  in.igi = 40;
  in.igi_floor = 28;
  in.igi_ceiling = 127;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    const LinkHealth h = quarnell::classify_link_health(in, t);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ClassifyLinkHealth);

void BM_NhmUtility(benchmark::State& state) {
  uint8_t th[11];
  // Eleven thresholds rise from 52 to 92 in steps of 4 and go with twelve counts, one more than
  // the edges between them. The counts add up to 197, mostly in the lowest bins.
  for (int i = 0; i < 11; ++i) th[i] = uint8_t(52 + 4 * i);
  const uint8_t bins[12] = {100, 50, 20, 10, 5, 3, 2, 1, 1, 0, 0, 5};
  for (auto _ : state) {
    benchmark::DoNotOptimize(bins);
    const quarnell::NhmUtility u = quarnell::nhm_utility(bins, th);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_NhmUtility);

// The accumulator is not reset between passes, so this is the cost of adding to a running state.
// Two of the four paths carry values and the other two are zero.
void BM_AccumulatorFeed(benchmark::State& state) {
  quarnell::RxPathActivityAccumulator acc;
  const uint8_t rssi[4] = {60, 55, 0, 0};
  const int8_t snr[4] = {40, 30, 0, 0};
  const int8_t evm[4] = {-50, -40, 0, 0};
  for (auto _ : state) {
    acc.feed(rssi, snr, evm);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AccumulatorFeed);

// An 80 MHz channel centred on 5210 MHz spans 5170 to 5250; the range, in kHz, covers its middle
// 60 MHz. The returned vector is built and freed on each pass, so its allocation is part of the
// figure.
void BM_EnumerateTones80(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int> tones = quarnell::tonemask::enumerate_tones(5210, 80, 5180000, 5240000);
    benchmark::DoNotOptimize(tones.data());
  }
}
BENCHMARK(BM_EnumerateTones80);

// A transport that answers without doing anything: the mask image and its
// register calls cost what they cost, with no transfer behind them.
class NullTransport final : public quarnell::ITransport {
 public:
  bool is_usb() const override { return true; }
  // Reads give zero, so a read-modify-write starts from an empty register, and writes report
  // success, so callers are not sent down a failure branch.
  uint8_t read8(uint16_t) override { return 0; }
  uint16_t read16(uint16_t) override { return 0; }
  uint32_t read32(uint16_t) override { return 0; }
  bool write8(uint16_t, uint8_t) override { return true; }
  bool write16(uint16_t, uint16_t) override { return true; }
  bool write32(uint16_t, uint32_t) override { return true; }
  bool write_bytes(uint16_t, const uint8_t*, size_t) override { return true; }
  bool write32_wide(uint32_t, uint32_t) override { return true; }
  uint32_t read32_wide(uint32_t) override { return 0; }
  void write_batch_begin() override {}
  bool write_batch_end() override { return true; }
  void flush_writes() override {}
  uint64_t ctrl_xfers() const override { return 0; }
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return true; }
  // Reports the full length as sent.
  int tx_sync(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  // Returns at once without calling either callback.
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return 0; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return {}; }
  TxStats tx_stats() const override { return {}; }
};

// Uses the same channel and range as the tone-list case above, so the two figures can be compared.
// The adapter is built once, outside the timed loop.
void BM_CsiMask11ac80(benchmark::State& state) {
  auto logger = std::make_shared<Logger>();
  logger->level = 5;
  RtlAdapter adapter(std::make_shared<NullTransport>(), logger, {});
  const quarnell::tonemask::CsiMaskSpec spec{true, 5180000, 5240000, 7};
  for (auto _ : state) {
    const int n = quarnell::tonemask::csi_mask_apply_11ac(adapter, 5210, 80, spec);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CsiMask11ac80);

}  // namespace
