// The sampler's streaming core against the 40 MS/s stream (a bank every
// 204.8 us): one bank put together from packets in memory, the test-pattern
// check, a packet through the in-order reader on the fake bus, the whole
// stream on the fake bus with packets served as fast as it takes them, and
// the start sequence's control transfers.
#include "bench/realtime.h"
#include "bench/sampler/adapter.h"
#include "sampler/bank_assembler.h"
#include "sampler/inorder_reader.h"
#include "sampler/stream8822b.h"
#include "tests/sampler/stream_script.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using wsdr::BankAssembler;
using wsdr::test::Script;
using wsdr::test::WireBank;

constexpr int kSamples = 8192;

wsdr::StreamCfg worker_cfg() {
  wsdr::StreamCfg c;
  c.ring.rate_sel = 1;
  c.ring.sub_mode = 4;
  c.ring.bb_8fc = 0x880;
  c.ring.clear_808_b28 = true;
  c.ring.mac_setup = true;
  c.ring.set_198c = true;
  c.ring.set_838 = true;
  c.ring.igi = 64;
  c.ring.bw_mhz = 40;
  c.transfers = 256;
  c.guard_us = 4;
  return c;
}

// The packets of one bank per ring, bank bytes as `fill` gives them.
template <typename Fill>
std::array<WireBank, 2> wire_banks(Fill fill) {
  Script s;
  std::array<WireBank, 2> out;
  for (uint32_t ring = 0; ring < 2; ++ring) {
    WireBank b = s.bank(ring);
    for (int p = 0; p < 4; ++p) {
      for (uint32_t i = 0; i < 16352; ++i) b.part[size_t(p)][24 + i] = fill(ring, 128 + uint32_t(p) * 16352 + i);
    }
    for (uint32_t i = 0; i < 128; ++i) b.trailer[24 + i] = fill(ring, i);
    out[ring] = std::move(b);
  }
  return out;
}

void assemble(benchmark::State& state, bool pattern) {
  std::array<WireBank, 2> banks = pattern ? wire_banks([](uint32_t r, uint32_t i) { return wsdr::test_pattern(int(r))[i]; })
                                          : wire_banks([](uint32_t r, uint32_t i) { return wsdr::test::content(r, i); });
  wsdr::StreamResult r;
  BankAssembler::Options o;
  o.test_pattern = pattern;
  BankAssembler a(o, r, {}, nullptr);
  for (auto _ : state) {
    WireBank& b = banks[a.k() & 1];
    b.set(wsdr::test::kSeq, a.k());
    for (auto const& p : b.part) a.feed(0, p.data(), int(p.size()));
    if (a.feed(0, b.trailer.data(), int(b.trailer.size())) != BankAssembler::Fed::delivered) {
      state.SkipWithError("bank not delivered");
      break;
    }
    benchmark::DoNotOptimize(a.bank());
    a.next_bank();
  }
  if (r.pattern_bad != 0 || r.stale != 0) state.SkipWithError("bad banks");
  bench::report_samples(state, kSamples);
}

void BM_AssembleBank(benchmark::State& state) { assemble(state, false); }
BENCHMARK(BM_AssembleBank);

void BM_AssembleBankTestPattern(benchmark::State& state) { assemble(state, true); }
BENCHMARK(BM_AssembleBankTestPattern);

// One packet: the head handed out, then posted again. Items are packets;
// five make a bank.
void BM_ReaderNextSubmit(benchmark::State& state) {
  wsdr::bench::Adapter adapter;
  wsdr::InOrderReader reader(adapter.session->handle(), adapter.session->context(), 64);
  reader.start();
  adapter.bus.feed_numbered(adapter.id, -1, 64);
  wsdr::InOrderReader::Done d;
  for (auto _ : state) {
    if (!reader.next(d, 100)) {
      state.SkipWithError("no packet");
      break;
    }
    const size_t i = reader.head();
    reader.pop();
    reader.submit(i);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  reader.stop();
}
BENCHMARK(BM_ReaderNextSubmit);

// The whole stream: reader, assembly and an empty bank callback, the
// emulated chip sending scripted banks as fast as transfers take them.
// Timed from the first bank to the last, so the start sequence is apart.
void BM_StreamRun(benchmark::State& state) {
  wsdr::bench::Adapter adapter;
  const uint32_t banks = uint32_t(state.range(0));
  Script s;
  s.banks(0, banks);
  uint32_t start = 0;
  for (auto _ : state) {
    adapter.chip->script_in(++start, s.frames);
    wsdr::Stream8822b stream(*adapter.session, worker_cfg());
    wsdr::StreamResult r;
    std::chrono::steady_clock::time_point first;
    double seconds = 0;
    stream.run(
        [&](uint8_t const*, wsdr::BankInfo const& info) {
          const auto now = std::chrono::steady_clock::now();
          if (info.seq == 0) first = now;
          if (info.seq + 1 < banks) return true;
          seconds = std::chrono::duration<double>(now - first).count();
          return false;
        },
        nullptr, r);
    if (r.banks != banks) {
      state.SkipWithError("banks missing");
      break;
    }
    state.SetIterationTime(seconds / double(banks - 1) * double(banks));
  }
  bench::report_samples(state, int64_t(banks) * kSamples);
}
BENCHMARK(BM_StreamRun)->Arg(400)->UseManualTime()->Unit(benchmark::kMillisecond);

// The start sequence up to the first bank: control transfers and time
// (the 10 ms drain of whatever the chip still had is part of it).
void BM_StartSequence(benchmark::State& state) {
  wsdr::bench::Adapter adapter;
  Script s;
  s.banks(0, 1);
  uint32_t start = 0;
  uint64_t transfers = 0;
  for (auto _ : state) {
    adapter.chip->script_in(++start, s.frames);
    wsdr::Stream8822b stream(*adapter.session, worker_cfg());
    wsdr::StreamResult r;
    const uint64_t before = adapter.session->reg().transfers();
    const auto t0 = std::chrono::steady_clock::now();
    double seconds = 0;
    stream.run(
        [&](uint8_t const*, wsdr::BankInfo const&) {
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          transfers = adapter.session->reg().transfers() - before;
          return false;
        },
        nullptr, r);
    state.SetIterationTime(seconds);
  }
  state.counters["control_transfers"] = double(transfers);
}
BENCHMARK(BM_StartSequence)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
