#pragma once
// The bank stream of the RTL8822B: the sampler's chip-side image started in
// the chip's CPU, bulk-IN packets read in posting order, each bank of 65,536
// bytes put together from four parts and a trailer, checked for framing,
// sequence and stamps, dropped when damaged or late, the gain changed
// between banks, and each good bank handed to the bank callback.

#include "sampler/cpu8822b.h"
#include "sampler/la_ring.h"
#include "sampler/reg.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace wsdr {

class Session;

// What the receiver's worker hands a run.
struct StreamCfg {
  LaRingCfg ring;            // applied at every start sequence; rate_sel gives the bank period, igi the start gain
  bool test_pattern = false; // rings filled with the test pattern and checked, instead of captured
  int transfers = 1;         // bulk-IN transfers kept posted; below 1 counts as 1
  int guard_us = 20;         // guard time, microseconds
  bool gapped = false;       // banks are not captured back to back
  int timeout_ms = 200;      // for every packet but the first
  std::atomic<int>* igi_source = nullptr;          // the IGI the live gain follows (bits 0-6); null: none
  std::atomic<uint32_t>* gain_retries = nullptr;   // bumped per failed live-gain access; may be null
  int wedge_us = 0;          // handed to the image
  std::function<void()> on_pulse;         // once per new RX-DMA pulse the trailers report
  bool skip_late = true;     // the chip may skip a bank it is too late for
  std::function<void(bool)> on_drop;      // once per dropped or skipped bank; true below bank 4
};

// Handed with each bank.
struct BankInfo {
  uint32_t seq = 0;        // the trailer's sequence number
  uint32_t ring = 0;       // seq & 1, 0 when gapped
  double start_us = 0;     // part 0 started - due
  double send_us = 0;      // ended - part 0 started
  double end_us = 0;       // ended - due
  bool stale = false;      // stale-data marks found
  bool pattern_bad = false;
  int32_t igi = -1;        // gain index in force for the whole bank; -1 when a write may have landed inside
  double age_us = 0;       // the chip's lag after the bank's last sample plus the time since its trailer came
};

// A run's outcome, written as the run goes, so that it stands after an
// error too.
struct StreamResult {
  uint64_t banks = 0;
  uint32_t strays = 0;
  uint32_t stale = 0;
  uint32_t pattern_bad = 0;
  uint32_t restarts = 0;     // start sequences repeated for want of a first packet
  uint32_t posted = 0;       // transfers posted at the last start sequence
  uint32_t start_drops = 0;  // dropped banks below 4
  uint32_t drops = 0;        // later dropped banks and every skipped one
  uint32_t no_time = 0;      // dropped for a trailer stamp that is no time
  double max_start_us = 0;
  double max_send_us = 0;
  double max_end_us = 0;
  double seconds = 0;        // duration of a run that ended normally
  std::string error;         // set only when the options are refused
  bool c2h_wedged = false;   // the run ended on a wedged chip-to-host path (RX DMA pulsed)
  uint32_t pulses = 0;       // the chip's RX-DMA pulse count of the last trailer
  uint32_t put_back = 0;     // packets whose head came twice, put back together
  uint32_t cut_short = 0;
  uint32_t skipped = 0;      // banks the chip skipped
};

// Live-gain steps: {operation, register}; register 0 is 0x0C50 (path A),
// 1 is 0x0E50 (path B); operation 0 a marker read, 1 a write, 2 a verify.
struct GainStep {
  uint8_t op;
  uint8_t reg;
};
inline constexpr std::array<GainStep, 5> kBoth{{{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}};
inline constexpr std::array<GainStep, 6> kEach{{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}};

// Written by the chip-side image into a bank's last 8 bytes when it sends
// data it did not capture.
inline constexpr uint64_t kSentinel = 0xA5A5A5A55E47F1E1ull;

// A diagnostic text of the image's state, "; magic ..."; "; state
// unreadable: ..." when an access fails.
std::string chip_state(Reg& reg, Cpu8822b& cpu);

// The first 12 bytes as "e0.3f.00...".
std::string hex12(uint8_t const* p);

using BankFn = std::function<bool(uint8_t const*, BankInfo const&)>;

class Stream8822b {
 public:
  Stream8822b(Session& session, StreamCfg cfg) : session_(session), cfg_(std::move(cfg)) {}

  // Streams until stop is set (checked before every bank and between
  // waiting slices) or on_bank returns false; a fault ends it with a
  // std::runtime_error. `result` is the caller's and is filled as the run
  // goes. The bank pointer is valid only during the call.
  void run(BankFn const& on_bank, std::atomic<bool> const* stop, StreamResult& result);

  StreamCfg const& cfg() const { return cfg_; }

 private:
  Session& session_;
  StreamCfg cfg_;
};

}  // namespace wsdr
