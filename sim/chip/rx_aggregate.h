#pragma once
// Jaguar3 bulk-IN aggregates for tests: what a chip sends the driver's
// receive loop, built frame by frame and fed to endpoint 0x84 through the
// fake bus's scripted frames (sim::usb::Bus::feed_frames).
//
// Each frame is a 24-byte RX descriptor, a driver-info area (a PHY status
// of page 0 or 1 at its start, when asked), a shift gap, the frame bytes,
// and zero padding to the next 8-byte boundary from the descriptor.
// Descriptor: word 0 bits 0-13 frame length, 14 CRC error, 15 ICV error,
// 16-19 driver-info size in 8-byte units, 24-25 shift, 26 PHY status;
// word 1 bit 15; word 2 bit 28 chip-to-host report, bits 29-30; word 3
// bits 0-6 rate; word 5 the TSF's low word.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::chip {

struct PhyStatusJ3 {
  int page = 1;  // 0 or 1 (any other page is laid out as page 1)
  std::array<uint8_t, 4> power{};     // bytes 1-4 (page 0: byte 1 only)
  uint8_t subchannel = 0;             // byte 5
  bool flag5 = false, flag6 = false;  // byte 7 bits 5 and 6
  std::array<int8_t, 4> evm{};        // bytes 16-19 (page 1)
  int8_t cfo_a = 0;                   // byte 20 (page 1)
  std::array<int8_t, 4> snr{};        // bytes 24-27, 0.5 dB (page 1)
};

struct RxFrameJ3 {
  std::vector<uint8_t> frame;     // the 802.11 frame (or report) bytes
  bool crc_error = false, icv_error = false;
  bool with_phy_status = true;
  PhyStatusJ3 phy;
  int drvinfo_units = 4;          // 8-byte units; a PHY status needs 4 (32 bytes)
  int shift = 0;                  // 0-3
  bool c2h = false;               // word 2 bit 28
  bool word1_bit15 = false;
  uint8_t word2_bits29_30 = 0;
  uint8_t rate = 0x0C;            // hardware rate code
  uint32_t tsf = 0;
  int length_override = -1;       // word 0 bits 0-13 when >= 0 (a lying descriptor)
};

// A firmware TX report as its chip-to-host frame carries it (16 bytes:
// 0xFF, 0, 0x0F, 0, then words v, w, k).
struct TxReportJ3 {
  uint8_t macid = 1;         // v bits 16-22
  uint8_t field5 = 0;        // v bits 8-12
  uint8_t missed = 0;        // v bits 13-15
  uint16_t queue_time = 0;   // w bits 0-15
  uint8_t tag = 0;           // w bits 16-23
  uint8_t rts_retries = 0;   // w bits 24-27
  bool bmc = false;          // w bit 29
  uint8_t state = 0;         // w bits 30-31 (0 = delivered)
  uint8_t retries = 0;       // k bits 0-5
  uint8_t final_rate = 0;    // k bits 8-14
};

class RxAggregateJ3 {
 public:
  RxAggregateJ3& add(RxFrameJ3 const& f);
  RxAggregateJ3& tx_report(TxReportJ3 const& r, int drvinfo_units = 0);
  RxAggregateJ3& zeros(size_t n);  // a zero tail
  std::vector<uint8_t> const& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace sim::chip
