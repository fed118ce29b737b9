#pragma once
// Beacons aired by the chip and its TSF timer: the caller's beacon goes into
// the reserved page of the TX packet buffer and port 0 of the MAC turns AP,
// so the chip sends it at every target beacon transmission time (TBTT).
// Arming rolls back when a write is refused; the TBTT moves by whole time
// units (1 TU = 1024 us) with a one-shot interval, finely by a TSF toggle,
// or to a fixed phase of the TSF.
//
// Registers: 0x0102 bits 0-1 port-0 network type (3 AP, 0 no link); 0x0420
// bit 22 beacon-queue download; 0x0550 beacon control (0x18 on with TSF
// updates from received beacons off, 0x10 off, bit 3 the beacon function);
// 0x0554 the interval in TU; 0x0560/0x0564 the TSF; 0x0610-0x0615 and
// 0x0618-0x061D port 0's address and BSSID.
//
// All state is guarded by the radio's device mutex, which the operations
// take (the *_locked ones expect it held). The timing sleeps release it.

#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/logger.h"
#include "driver/rtl_adapter.h"
#include "driver/station.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace jaguar2 {

class Beacons {
 public:
  // fw writes the reserved page at its boundary; station is the radio's
  // station identity (a station and a beacon exclude each other on port 0).
  Beacons(RtlAdapter adapter, std::shared_ptr<Logger> logger, std::mutex& device_mutex, HalmacJaguar2Fw& fw,
          const quarnell::StationArm& station);

  // frame: radiotap header + beacon.
  bool start(const uint8_t* frame, size_t length, int interval_tu);
  bool update_payload(const uint8_t* frame, size_t length);
  bool stop();
  // The shift applied, in microseconds (0: none).
  int adjust_timing(int shift_us);
  int adjust_timing_fine(int shift_us);
  int pin_tbtt(int offset_us);
  uint64_t read_tsf();
  bool write_tsf(uint64_t tsf);

  // With the device mutex held.
  void rollback_beacon_arm_locked(const char* reason);
  bool redownload_beacon_locked();
  bool disable_beacon_locked();
  bool stored_locked() const { return !beacon_.empty(); }
  bool owns_port0_locked() const { return owns_port0_; }
  int interval_locked() const { return interval_tu_; }
  int64_t tbtt_phase_locked() const { return tbtt_phase_us_; }
  // Forgets the beacon (the radio's stop and teardown).
  void reset_locked();

 private:
  uint64_t read_tsf_locked();
  void write_tsf_words_locked(uint64_t tsf);

  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  std::mutex& device_mutex_;
  HalmacJaguar2Fw& fw_;
  const quarnell::StationArm& station_;
  std::vector<uint8_t> beacon_;  // without its radiotap header; empty: none
  int interval_tu_ = 0;          // 0 while none is armed
  int64_t tbtt_phase_us_ = 0;
  bool owns_port0_ = false;
};

}  // namespace jaguar2
