// Costs of the driver's log lines and event records.
//
// A silenced log call must cost no more than the level comparison; a
// formatted register line and a twelve-field event record must stay cheap
// enough to sit on the receive and transmit paths.  The event record's peer
// is the same line built with snprintf.

#include "driver/events.h"
#include "driver/logger.h"

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>

namespace {

void BM_LoggerInfoSilenced(benchmark::State& state) {
  Logger logger{5, stderr, {}};
  uint32_t reg = 0x0640, value = 0x80;
  int retries = 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg);
    logger.info("reg {:#06x} = {:08x} ({})", reg, value, retries);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerInfoSilenced);

void BM_Format(benchmark::State& state) {
  uint32_t reg = 0x0640, value = 0xdeadbeef;
  int retries = 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg);
    std::string line = format("reg {:#06x} = {:08x} ({})", reg, value, retries);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Format);

quarnell::TxReport report() {
  quarnell::TxReport r;
  r.present = 1;
  r.state = 0;
  r.macid = 17;
  r.retries = 3;
  r.rts_retries = 1;
  r.queue_time_raw = 1234;
  r.final_rate = 0x8c;
  r.tag = 99;
  r.missed = 0;
  return r;
}

// Records to /dev/null with the stream doing the flushing, so that the
// build is measured rather than the write system call.
struct NullSink {
  FILE* file = std::fopen("/dev/null", "w");
  quarnell::EventSink sink{file, 1, true};
  ~NullSink() { std::fclose(file); }
};

void BM_EventRecordTxReport(benchmark::State& state) {
  NullSink null;
  const quarnell::TxReport r = report();
  for (auto _ : state) {
    quarnell::emit_tx_report(null.sink, r, "halmac");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRecordTxReport);

void BM_EventRecordSnprintfPeer(benchmark::State& state) {
  NullSink null;
  const quarnell::TxReport r = report();
  for (auto _ : state) {
    char line[512];
    const int n = std::snprintf(
        line, sizeof line,
        "{\"ev\":\"tx.report\",\"t\":%lld,\"state\":%u,\"ok\":%s,\"retries\":%u,"
        "\"final_rate\":%u,\"queue_time_raw\":%u,\"bmc\":%s,\"macid\":%u,\"fmt\":\"%s\","
        "\"tag\":%u,\"rts_retries\":%u,\"missed\":%u}\n",
        static_cast<long long>(quarnell::event_uptime_ms()), unsigned{r.state},
        r.state == 0 ? "true" : "false", unsigned{r.retries}, unsigned{r.final_rate},
        unsigned{r.queue_time_raw}, r.bmc ? "true" : "false", unsigned{r.macid}, "halmac",
        unsigned{r.tag}, unsigned{r.rts_retries}, unsigned{r.missed});
    std::fwrite(line, 1, static_cast<size_t>(n), null.file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRecordSnprintfPeer);

// The system's own configuration: flushed after every record.
void BM_EventRecordTxReportFlushed(benchmark::State& state) {
  NullSink null;
  null.sink.buffered = 0;
  const quarnell::TxReport r = report();
  for (auto _ : state) {
    quarnell::emit_tx_report(null.sink, r, "halmac");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRecordTxReportFlushed);

}  // namespace
