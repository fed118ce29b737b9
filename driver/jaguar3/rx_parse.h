#pragma once
// The Jaguar3 bulk-IN format: a transfer is a run of frames, each a 24-byte
// RX descriptor, a driver-info area (the PHY status at its start), a shift
// gap, the frame bytes and zero padding to the next 8-byte boundary from
// the descriptor. Chip-to-host reports (word 2 bit 28) travel the same way.
//
// Descriptor fields read (little-endian words):
//   word 0: 0-13 frame length (0 ends the aggregate), 14 CRC error, 15 ICV
//           error, 16-19 driver-info size in 8-byte units, 24-25 shift,
//           26 PHY status present
//   word 1: bit 15;  word 2: 28 chip-to-host report, 29-30;  word 3: 0-6
//   rate;  word 5: the TSF's low word
//
// The transfer is outside data: nothing here reads past the bytes it is
// given, and a PHY status or report is read only inside its own packet.

#include "driver/events.h"
#include "driver/radio_records.h"

#include <cstddef>
#include <cstdint>

namespace jaguar3 {

inline constexpr size_t kRxDescBytes = 24;
inline constexpr uint32_t kPacketKindC2h = 4;

// One descriptor's place in an aggregate.
struct RxDescInfo {
  uint32_t frame_length = 0;
  uint32_t drvinfo_bytes = 0;
  uint32_t shift = 0;
  bool c2h = false;
  size_t frame_offset = 0;  // from the descriptor
  size_t next_offset = 0;   // from the descriptor, 8-aligned
};

// Reads the descriptor at desc with remaining bytes left in the transfer.
// False when it ends the walk: a frame length of 0, or a frame that runs
// past the transfer (remaining must be at least 24).
bool read_rx_desc(const uint8_t* desc, size_t remaining, RxDescInfo& info);

// Fills the Packet of a descriptor whose packet lies whole inside the
// transfer: the descriptor fields, the PHY status when it is present, not a
// report and at least 28 bytes of driver info, and the data pointer. The
// bandwidth of an HT/VHT frame whose status names no sub-channel is
// tuned_bw_code. Answers the PHY-status page, or -1 when none was read.
int fill_rx_packet(const uint8_t* desc, const RxDescInfo& info, uint8_t tuned_bw_code, Packet& out);

// Receive bandwidth code from the status's sub-channel nibble and the rate.
uint8_t rx_bw_code(uint8_t subchannel, uint8_t rate, uint8_t tuned_bw_code);

// A firmware TX report: a chip-to-host frame of at least 16 bytes that
// starts 0xFF, x, 0x0F. False (report untouched) for anything else.
bool parse_c2h_tx_report(const uint8_t* frame, size_t length, quarnell::TxReport& report);

}  // namespace jaguar3
