#pragma once
// The Jaguar2 receive path behind the transport's bulk-IN ring: every
// completed transfer is walked as a run of RTL8822B receive descriptors,
// each frame (or chip-to-host report) is handed to the caller as a Packet,
// the chip's TX-status reports are delivered, and the PHY status feeds the
// receive-quality sums, the per-path activity and the crystal trim that
// follows the carrier frequency offset (CFO).
//
// Receive descriptor (24 bytes, six little-endian words; only these fields):
//   word 0 bits 0-13 packet length (0 is malformed), 14 CRC error, 15 ICV
//          error, 16-19 driver information in 8-byte units, 24-25 shift
//          (padding before the frame), 26 PHY status present
//   word 1 bit 15 part of an A-MPDU
//   word 2 bit 28 chip-to-host report, bits 29-30 PPDU count
//   word 3 bits 0-6 rate: 0-3 CCK, 4-11 OFDM, 12 and up HT/VHT
//   word 5 TSF low word
// The driver information (PHY status) follows the descriptor, the frame
// follows that and the shift, and the next descriptor starts at the next
// multiple of 8 bytes after the frame.
//
// The transfer is outside data: nothing is read past it, the PHY status and
// a report only inside their own packet, and the walk ends at the first
// descriptor that does not fit, with one "rx.parse_abort" record.

#include "driver/events.h"
#include "driver/link_quality.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace jaguar2 {

inline constexpr size_t kRxDescBytes = 24;
inline constexpr uint32_t kPacketC2h = 4;  // Packet::kind of a chip-to-host report

// The crystal cap in use (0-63, -1 while unknown) with the lock that keeps
// its two registers (0x0024 bits 25-30, 0x0028 bits 1-6) and the stored
// value together: the CFO tracker and the radio's crystal trim both write
// them.
struct XtalCap {
  std::mutex mutex;
  std::atomic<int> value{-1};
};

// Path-A sums of the PHY status since the last reading. 64-bit sums: a
// radio read rarely would overflow 32-bit ones after a few million frames.
struct RxQualitySums {
  uint32_t frames = 0;
  int64_t power_sum = 0;  // dBm + 110
  int32_t power_max = -128;
  int64_t snr_sum = 0;  // half dB
  int32_t snr_min = 127;
  uint32_t snr_samples = 0;
  int64_t evm_sum = 0;
  uint32_t evm_samples = 0;
  double noise_sum = 0;  // dBm
  uint32_t noise_samples = 0;
};

// The crystal trim that follows the mean CFO of the received OFDM frames:
// every 2 s, one cap step against the offset while it is above 11 (raw
// mean × 2.5), until it is 10 or below.
struct CfoTracker {
  bool enabled = false;
  uint32_t base_0024 = 0;  // the registers with their cap fields cleared
  uint32_t base_0028 = 0;
  std::chrono::steady_clock::time_point due{};
  int64_t sum = 0;
  uint32_t samples = 0;
  bool active = false;
  bool reversed = false;
  bool just_stepped = false;
  double prev_abs = 0;
};

class RxPath {
 public:
  using Callback = std::function<void(const Packet&)>;
  using ReportSink = std::function<void(const quarnell::TxReport&)>;

  // paths: receive paths of the chip (1 on the RTL8821C, 2 on the RTL8822B).
  // report: where the chip's TX-status reports go (the radio's delivery).
  RxPath(RtlAdapter adapter, std::shared_ptr<Logger> logger, uint8_t paths, XtalCap& xtal,
         ReportSink report);

  // The caller's frame callback; an empty one only counts descriptors.
  void set_callback(Callback callback) { callback_ = std::move(callback); }
  // The radio's CCX width code (0, 1, 2 for 20, 40, 80 MHz): the bandwidth
  // of an HT/VHT frame whose PHY status names no sub-channel.
  void set_width_code(uint8_t code) { width_code_.store(code, std::memory_order_relaxed); }

  // Arms the CFO tracking for one loop: reads the two crystal registers as
  // the base of every later write; the first step is due 2 s from now. A
  // failed read leaves it off (and says so).
  void begin_cfo_tracking();
  void end_cfo_tracking() { cfo_.enabled = false; }

  // One completed bulk-IN transfer (the transport's data callback).
  void on_transfer(const uint8_t* data, int length);

  // The path-A averages since the last call (integer means), then a fresh
  // window.
  quarnell::RxQualitySnapshot take_quality();
  RxPathActivity active_paths() { return activity_.snapshot(20); }

  // Descriptors walked and transfers completed since the last reset (each
  // loop starts one).
  void reset_counts() {
    descriptors_.store(0);
    transfers_.store(0);
  }
  uint64_t descriptors() const { return descriptors_.load(std::memory_order_relaxed); }
  uint64_t transfers() const { return transfers_.load(std::memory_order_relaxed); }
  const CfoTracker& cfo() const { return cfo_; }
  RxQualitySums sums();
  quarnell::RxPathActivityAccumulator& activity() { return activity_; }

 private:
  void cfo_tick();

  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  XtalCap& xtal_;
  ReportSink report_;
  Callback callback_;
  std::atomic<uint8_t> width_code_{0};

  std::mutex quality_mutex_;
  RxQualitySums quality_;  // guarded by quality_mutex_
  quarnell::RxPathActivityAccumulator activity_;

  CfoTracker cfo_;  // the receive thread's own
  std::atomic<uint64_t> descriptors_{0};
  std::atomic<uint64_t> transfers_{0};
  int64_t aborts_ = 0;
};

}  // namespace jaguar2
