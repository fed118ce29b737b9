#pragma once
// Records passed and returned by the radio interface.

#include "driver/tx_power.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Channel width code of the chip families.
enum ChannelWidth_t : int32_t {
  CHANNEL_WIDTH_20 = 0,
  CHANNEL_WIDTH_40 = 1,
  CHANNEL_WIDTH_80 = 2,
  CHANNEL_WIDTH_5 = 5,
  CHANNEL_WIDTH_10 = 6,
};

struct SelectedChannel {
  uint8_t channel = 0;
  uint8_t primary_offset = 0;  // 0 at 20 MHz
  ChannelWidth_t width = CHANNEL_WIDTH_20;
  uint8_t spare = 0;  // kept and given back unchanged, never acted on
};

// Transmit capabilities. The flags have no meaning the system relies on.
struct TxCaps {
  uint8_t flag0 = 0;
  uint8_t tx_streams = 0;
  uint8_t stbc = 0;
  uint8_t flag3 = 0;
  uint8_t flag4 = 0;
  uint8_t widest_mhz = 20;
};

struct FreqRange {
  bool present = false;
  uint16_t low_mhz = 0;
  uint16_t high_mhz = 0;
};

// What the adapter is and can do, as its family fills it.
struct AdapterCaps {
  uint8_t valid = 0;  // the families write 1
  const char* chip = "";
  const char* product = "";
  uint8_t chip_id = 0;
  uint8_t family_code = 0;
  const char* chip_tag = "";
  const char* bus = "";  // "usb" or "pcie"
  uint8_t tx_streams = 0;
  uint8_t rx_streams = 0;
  TxCaps tx_caps;
  quarnell::TxPowerCaps power_caps;
  uint8_t width_mask = 0;
  std::array<FreqRange, 4> ranges{};
  std::array<uint8_t, 11> flags_a{};
  struct PacketPowerOffset {
    uint8_t supported = 0;
    uint8_t step_count = 0;
    uint8_t qdb_per_step = 0;
    int16_t min_qdb = 0;
    int16_t max_qdb = 0;
  } packet_power_offset;
  std::array<uint8_t, 2> flags_b{};
  struct XtalTrim {
    uint8_t max = 0;
    uint8_t default_value = 0;
    bool supported = false;
  } xtal;
  std::array<uint8_t, 10> flags_c{};
};

struct TxPowerState {
  bool valid = false;
  int16_t index_override = -1;  // -1: none
  int16_t offset_qdb = 0;
  int16_t offset_steps = 0;
  bool clamped_low = false;
  bool clamped_high = false;
  std::array<uint16_t, 3> agc_ref{0xFFFF, 0xFFFF, 0xFFFF};  // 0xFFFF: unset
  bool agc_ref_valid = false;
  bool rate_diffs_active = false;
};

struct ThermalStatus {
  uint8_t current = 0;
  uint8_t baseline = 0xFF;  // 0xFF: efuse not programmed
  int32_t delta = 0;
  bool valid = false;
};

// Outcome of repeated efuse map reads.
struct EfuseStability {
  bool valid = false;
  int32_t reads = 0;
  int32_t mismatched = 0;
  int32_t wrong_id = 0;
  uint16_t last_id = 0;
  uint16_t map_size = 0;
  uint16_t first_diff_offset = 0xFFFF;  // 0xFFFF: none
};

struct TxPacketView {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// One received frame (kind 0) or chip-to-host report (kind 4), as either
// family's receive parser describes it.
struct Packet {
  uint16_t length = 0;
  uint8_t phy_status = 0;
  uint8_t drvinfo_bytes = 0;
  uint8_t shift = 0;
  uint8_t crc_err = 0;
  uint8_t icv_err = 0;
  uint32_t tsf_low = 0;
  uint16_t rate = 0;
  uint8_t bw_code = 0;
  uint8_t stbc = 0;
  uint8_t ldpc = 0;
  std::array<uint8_t, 4> power{};
  std::array<int8_t, 4> snr{};
  std::array<int8_t, 4> evm{};
  int8_t cfo_tail_a = 0;
  uint8_t ampdu = 0;
  uint8_t ppdu_count = 0;
  uint16_t spare = 511;
  uint32_t kind = 0;
  const uint8_t* data = nullptr;
  size_t data_length = 0;
};
