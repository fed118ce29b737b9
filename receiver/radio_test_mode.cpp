// The stream test: how well the sample stream holds up at a chosen rate.

#include "receiver/radio.h"

#include "receiver/log.h"

#include <cmath>
#include <sstream>

namespace zk {
namespace {

constexpr double kTestHz = 5'769'000'000.0;
constexpr double kBankSamples = 8192;

// Numbers of the result as the status JSON writes them.
void real(std::ostringstream& out, double value) { out << (std::isfinite(value) ? value : 0.0); }

}  // namespace

// Resets the counts before tuning, so that the first matching bank starts the clock. The old
// result is cleared under the lock because status_json reads it from there.
void Radio::begin_test() {
  int shift;
  {
    std::lock_guard lock(state_mutex);
    shift = rate_shift;
    test_result.clear();
  }
  test_start_ms = 0;
  test_banks = 0;
  test_gaps = 0;
  test_seq = 0;
  test_rate = rate_of_shift(shift);
  logf(kInfo, "radio: stream test at %.1f MS/s", test_rate / 1e6);
  tune(kTestHz, shift, false, Kind::analog);
}

// Each accepted bank updates the counts and publishes a complete result, so the status shows
// progress during the test and not just its outcome.
void Radio::handle_test(Bank const& bank) {
  const wsdr::BankMeta& meta = bank.meta;
  // Written as a negated "within" test so that a NaN rate is rejected too.
  if (!(std::fabs(meta.fs - test_rate) <= 1.0)) return;
  double tuned_hz;
  {
    std::lock_guard lock(state_mutex);
    tuned_hz = freq_hz;
  }
  // Banks of the channel tuned before the test are not the test's.
  if (!(std::fabs(meta.centre_hz + meta.shift_hz - tuned_hz) <= 1000.0)) return;

  const int64_t now = now_ms();
  const wsdr::RxStatus status = receiver_status();
  // A start time of 0 marks that no bank has been accepted yet; the first one sets the reference
  // for sequence and generation and opens run 1.
  if (test_start_ms == 0) {
    test_start_ms = now;
    test_seq = meta.seq;
    test_gen = meta.gen;
    test_runs = 1;
    logf(kInfo, "test: first bank at %.1f MS/s (gen %u)", meta.fs / 1e6, static_cast<unsigned>(meta.gen));
  } else if (meta.gen != test_gen) {
    // The sequence isn't compared across a restart, so a restart adds a run and not a gap as well.
    test_gen = meta.gen;
    ++test_runs;
    logf(kWarning, "test: stream restarted (gen %u): %s", static_cast<unsigned>(meta.gen),
         status.last_fault.c_str());
  } else if (meta.seq != test_seq + 1) {
    // Counts breaks, not lost banks: going from 10 to 14 adds one gap, though three banks are
    // missing.
    ++test_gaps;
  }
  test_seq = meta.seq;
  ++test_banks;

  const double seconds = double(now - test_start_ms) / 1000.0;
  // Whole banks that should have arrived by now: at 20 MS/s, 10 s give 200,000,000 / 8192, cut to
  // 24414.
  const double expected = std::trunc(meta.fs * seconds / kBankSamples);
  const bool done = seconds * 1000.0 >= double(test_ms.load());
  std::ostringstream out;
  out << "{\"rate_msps\":";
  real(out, meta.fs / 1e6);
  out << ",\"seconds\":";
  real(out, seconds);
  out << ",\"banks\":" << test_banks << ",\"expected\":"
      << (expected >= 0 && expected < 1.8e19 ? static_cast<uint64_t>(expected) : 0)
      << ",\"seq_gaps\":" << test_gaps << ",\"stream_runs\":" << test_runs << ",\"restarts\":" << status.faults
      << ",\"queue_dropped\":" << bank_dropped.load() << ",\"done\":" << (done ? "true" : "false") << "}";
  std::string text = out.str();

  std::lock_guard lock(state_mutex);
  test_result = text;
  // The test goes idle by itself only if no newer generation awaits handling; otherwise setting
  // kIdle would overwrite that newer change.
  if (done && generation == handled_generation) {
    logf(kInfo, "test: result %s", test_result.c_str());
    mode = kIdle;
    ++generation;
  }
}

}  // namespace zk
