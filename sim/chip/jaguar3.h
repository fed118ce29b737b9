#pragma once
// What the Jaguar3 dies (RTL8822C, RTL8822E) keep beyond the chip core's
// registers and memories: the knobs a test sets for what the engines
// measure, the records of what the engines did, the decoded form of a
// bulk-OUT descriptor, and the engines' own state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace sim::chip {

enum class Die { c, e };

// The first TX descriptor of a bulk-OUT transfer, as a Jaguar3 chip reads
// it: 48 bytes, twelve little-endian words, and the checksum (word 7 bits
// 0-15) the XOR of the 16-bit halves of the first 48 + 8 x pad units bytes
// with the checksum field taken as 0.
struct TxDescJ3 {
  bool whole = false;  // the transfer holds the 48 descriptor bytes
  uint16_t length = 0;       // w0 0-15: payload bytes
  uint8_t offset = 0;        // w0 16-23
  uint8_t queue = 0;         // w1 8-12
  uint8_t rate_id = 0;       // w1 16-20
  uint8_t pad_units = 0;     // w1 24-28: 8-byte units between descriptor and payload
  bool agg_enable = false;   // w2 12
  bool no_agg = false;       // w2 16
  bool report = false;       // w2 19
  uint8_t density = 0;       // w2 20-22
  uint8_t max_agg = 0;       // w3 17-21
  uint8_t rate = 0;          // w4 0-6
  uint8_t bandwidth = 0;     // w5 5-6
  uint8_t power_type = 0;    // w5 28-29
  uint16_t tag = 0;          // w6 0-11
  uint16_t checksum = 0;     // w7 0-15 as sent
  uint8_t block_count = 0;   // w7 24-31
  uint32_t covered = 0;      // bytes the checksum covers
  bool checksum_ok = false;  // the transfer holds them and the sum matches
};
TxDescJ3 decode_tx_desc_j3(uint8_t const* data, size_t len);
// The checksum a descriptor should carry (its first 48 + 8 x pad units
// bytes must be readable at desc).
uint16_t tx_desc_checksum_j3(uint8_t const* desc);

// What a test sets for the engines to report; kept through power cycles.
struct Jaguar3Knobs {
  // CFIR taps read back through 0x1BD8 / 0x1BFC, by (path, kind (3 TX, 1
  // RX), tap 0-16): 12-bit I and Q; 0 when not set.
  std::map<std::tuple<int, int, int>, std::pair<uint16_t, uint16_t>> taps;
  // The single compensation words an RTL8822C one-shot of a path leaves at
  // the narrow widths, by [path][TX, RX]: TXK (nibble 1) in 0x1B38, RXK2
  // (nibble 3, the gain search's nibble too) in 0x1B3C; 0 leaves the
  // register as it is.
  std::array<std::array<uint32_t, 2>, 2> narrow_words{};
  // TX gain step offsets 0-9 a path's gap measurement reports, one nibble
  // each.
  std::array<std::array<uint8_t, 10>, 2> tx_gain_nibbles{};
  // 8822E DACK: MSBK codes by [path][branch I / Q][selector], DADCK codes,
  // bias codes [path][I / Q], ADC readings [path][I / Q].
  std::array<std::array<std::array<uint8_t, 16>, 2>, 2> msbk{};
  std::array<uint16_t, 2> dadck{};
  std::array<std::array<uint8_t, 2>, 2> bias{};
  std::array<std::array<uint16_t, 2>, 2> addc{};
  // 8822C offsets by [path][field 1 (I) / field 2 (Q)], 10-bit two's
  // complement: the raw ADC and DAC offsets; noise of up to +-n per 0x2DBC
  // read.
  std::array<std::array<int, 2>, 2> adc_offset{};
  std::array<std::array<int, 2>, 2> dac_offset{};
  int offset_noise = 0;
  // 8822E TX gain table (RF 0x5F) by [path][band setting 0-4][step 0-10];
  // a path's zero flag makes every word read 0.
  std::array<std::array<std::array<uint32_t, 11>, 5>, 2> gain_table{};
  std::array<bool, 2> gain_table_zero{};

  Jaguar3Knobs();  // the defaults: distinct codes, ADC readings 0x800, a gain table
};

// The false-alarm and CCA counters (0x2D04, 0x2D08, 0x2D0C, 0x2D10, 0x2D20,
// 0x1A5C, 0x2C08), set by a test, zeroed by a 0x1EB4 bit 25 pulse.
struct FaCounters {
  uint32_t r2d04 = 0, r2d08 = 0, r2d0c = 0, r2d10 = 0, r2d20 = 0, r1a5c = 0, r2c08 = 0;
};

// One thing an engine did, in order.
struct EngineEvent {
  enum class Kind {
    one_shot,   // word: 0x1B00 as written; answer: 1 when it failed
    cfir_tap,   // word: 0x1BD8; answer: what 0x1BFC shows
    tx_gain,    // word: 0x1B9C; answer: what 0x1BFC shows
    dack_start, // word: the kind (0 ADDCK, 1 MSBK, 2 DADCK)
    counters_reset,
  };
  Kind kind = Kind::one_shot;
  int path = 0;
  uint32_t word = 0;
  uint32_t answer = 0;
  bool operator==(EngineEvent const&) const = default;
};

// The engines' state; power-on clears it.
struct Jaguar3State {
  bool fw_ready = false;     // the maker's firmware runs: 0x0080 bit 15
  uint32_t held_1b00 = 0;    // 0x1B00 before the write being handled
  std::map<std::pair<int, int>, int> shots;  // one-shots by (nibble, path)
  std::array<size_t, 2> gain_next{};         // next entry of each path's gain sequence
  std::array<bool, 2> thermal_armed{};       // RF 0x42 bit 19 has risen
  std::array<std::map<std::pair<uint32_t, uint32_t>, uint32_t>, 2> lut;  // RF 0x3F by (RF 0xEE, RF 0x33)
  int pause_reads = 0;                       // RF 0x00 reads since the TX pause
  std::array<std::array<int, 2>, 3> dack_polls{};  // since each DACK start
  std::array<int, 2> dack_rises{};                 // of 0x3804 / 0x3904 bit 0
  std::array<bool, 2> msbk_start{};                // 0x3804 / 0x3904 bit 0 as last written
  std::array<bool, 2> dadck_start{};               // 0x380C / 0x390C bit 1
  int afe_reads = 0;
  bool pulse_bit = false;       // 0x0004 bit 3
  bool reset_bit = false;       // 0x1EB4 bit 25
  uint64_t noise_state = 0x9E3779B97F4A7C15ull;
  std::vector<EngineEvent> events;
};

}  // namespace sim::chip
