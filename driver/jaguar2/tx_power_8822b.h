#pragma once
// TX power of the Jaguar2 family: the per-rate TXAGC indices (0-63, one
// byte per rate in per-path register words) for a channel, from the per-chip
// calibration bases in the efuse, capped by the regulatory limit table and
// moved by a caller offset; a caller's per-rate shape anchored on the efuse
// base; or one flat index for every rate.
//
// TXAGC words: path A at 0x1D00, path B at 0x1D80; four rates per word,
// the first-named rate in bits 0-7:
//   +0x00 CCK 1, 2, 5.5, 11      +0x04 OFDM 6-18     +0x08 OFDM 24-54
//   +0x0C/+0x10 HT MCS0-7        +0x14/+0x18 HT MCS8-15
//   +0x2C/+0x30 VHT 1SS MCS0-7   +0x34 VHT 1SS MCS8-9, 2SS MCS0-1
//   +0x38/+0x3C VHT 2SS MCS2-9
//
// Efuse (logical map) TX-power block per path, path B 42 bytes after path
// A's at 0x10: 2.4 GHz CCK bases by CCK group (+0x00, 6 bytes), HT40 bases
// by group (+0x06, 5 bytes), difference bytes (+0x0B, +0x0C); 5 GHz HT40
// bases by group (+0x12, 14 bytes) and their difference bytes (+0x20,
// +0x21). Difference byte 1: OFDM in bits 0-3, 20 MHz HT in bits 4-7; byte
// 2: two streams in bits 0-3; each signed 4-bit. A base of 0xFF is
// unprogrammed.

#include "driver/logger.h"
#include "driver/rtl_adapter.h"
#include "driver/tx_power.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace jaguar2 {

// What the last TX-power write left, read without a lock by the TX-power
// state query and the thermal tracking.
struct TxPowerReport {
  TxPowerReport() = default;
  // Copies take a snapshot (the HAL that holds the report is movable).
  TxPowerReport(const TxPowerReport& o) { *this = o; }
  TxPowerReport& operator=(const TxPowerReport& o) {
    clamped_low = o.clamped_low.load();
    clamped_high = o.clamped_high.load();
    cck = o.cck.load();
    ofdm = o.ofdm.load();
    mcs7 = o.mcs7.load();
    return *this;
  }

  std::atomic<bool> clamped_low{false};
  std::atomic<bool> clamped_high{false};
  std::atomic<int> cck{-1};  // path A; -1 when no CCK index was written
  std::atomic<int> ofdm{0};
  std::atomic<int> mcs7{0};
};

using EfuseMap = std::array<uint8_t, 512>;

// Limit-table sections.
enum TxPwrSection : uint8_t { kSectionCck = 0, kSectionOfdm = 1, kSectionHt = 2, kSectionVht = 3 };

// The one-path limit of (band 0/1, width code, section) for a channel: the
// row of the channel itself, else the nearest row (the earlier of two
// equally near), else 63. Widths 5 and 10 MHz look up the 20 MHz rows.
int txpwr_limit(uint8_t band, uint8_t width, uint8_t section, uint8_t channel);

// Channel groups of the efuse bases.
int txpwr_group(uint8_t channel);      // 2.4 GHz 0-4, 5 GHz 0-13
int txpwr_cck_group(uint8_t channel);  // 2.4 GHz: 5 for channel 14, else the group
int txpwr_group_8821c_5g(uint8_t channel);

// A signed 4-bit efuse difference.
inline int txpwr_nibble(uint8_t v) { return (v & 0x08) ? int(v & 0x0F) - 16 : int(v & 0x0F); }

// Register writes and log lines of the TX-power core. Nothing here locks;
// the radio calls it under its device mutex.
class TxAgcWriter {
 public:
  TxAgcWriter(RtlAdapter& adapter, Logger& logger, TxPowerReport& report)
      : adapter_(adapter), logger_(logger), report_(report) {}

  // The per-rate indices of a channel on the RTL8822B: both paths, each
  // capped by the limit table. width is a ChannelWidth_t code; diffs, when
  // given, replaces the efuse walk by the caller's shape. The caller has
  // cleared the clamp flags.
  void apply_8822b(const EfuseMap& efuse, uint8_t channel, uint8_t width, int offset,
                   const quarnell::TxRateDiffsQdb* diffs);
  // The RTL8821C (one path): fixed per-rate steps from the efuse bases; with
  // unprogrammed bases the RTL8822B walk on path A without limits.
  void apply_8821c(const EfuseMap& efuse, uint8_t channel, uint8_t width, int offset,
                   const quarnell::TxRateDiffsQdb* diffs);

  // Each byte = anchor + the shape's steps for its rate + offset, clamped.
  void write_txagc_diffs(uint16_t base, int anchor, const quarnell::TxRateDiffsQdb& diffs,
                         int offset, bool skip_cck, bool two_ss);
  // index & 0x3F to every rate of both paths; the clamp flags are the
  // caller's.
  void set_tx_power_flat(uint8_t index);

  // 0-63; outside values set the clamp flags.
  int clamp(int index);

 private:
  // The RTL8822B walk over the given paths; with limits off every limit is
  // 63 and the VHT words take the HT one-stream index.
  void walk(const EfuseMap& efuse, uint8_t channel, uint8_t width, int offset,
            const quarnell::TxRateDiffsQdb* diffs, int paths, bool limits);
  void word(uint16_t address, int b0, int b1, int b2, int b3);

  RtlAdapter& adapter_;
  Logger& logger_;
  TxPowerReport& report_;
};

}  // namespace jaguar2
