#pragma once
// The Jaguar3 transmit format: a radiotap-prefixed 802.11 frame becomes a
// 48-byte TX descriptor (tx_desc.h), optional 8-byte pad units and the
// 802.11 frame. These are the pieces that need no radio: the radiotap
// fields the descriptor takes, the rate ID, the descriptor's base fields
// and the re-padding of a built block.
//
// Descriptor fields written by the data path (little-endian words):
//   word 0: 0-15 payload length, 16-23 48, 24 group address, 26, 31
//   word 1: 0-6 MACID 1, 8-12 queue select, 16-20 rate ID, 24-28 pad units
//   word 2: 12 aggregate, 16 do not aggregate, 19 TX report, 20-22
//           density, 24-29 63
//   word 3: 8, 10 no fallback, 15 and 22-23 for marked frames, 17-21
//           A-MPDU maximum
//   word 4: 0-6 hardware rate, 17, 18-23 retry limit
//   word 5: 0-3 sub-channel, 4 short GI, 5-6 bandwidth, 7 LDPC, 8-9 STBC,
//           28-29 per-packet power type
//   word 6: 0-11 tag;  word 7: 0-15 checksum, 24-31 frames in the block;
//   word 8: 15

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace jaguar3 {

// What a frame's radiotap header asks for; the last occurrence of a field
// wins. Rate codes: legacy in 500 kb/s units, 0x80 + HT MCS, 0xA0 + 10 x
// (streams - 1) + VHT MCS.
struct RadiotapJ3 {
  uint8_t rate_code = 2;
  bool rate_set = false;
  uint8_t bandwidth = 0;  // 0, 1, 2: 20, 40, 80 MHz
  bool ldpc = false;
  bool short_gi = false;
  uint8_t stbc = 0;
  std::optional<int8_t> dbm;
  uint8_t flags_high = 0;  // bit 0: do not aggregate
  uint8_t channel = 0;     // 0: none named
};

// A frame is usable when it is not null, longer than 7 bytes, its radiotap
// length is neither 0 nor at or beyond the length, and the 802.11 payload
// fits the descriptor's 16-bit length. Answers the radiotap length.
std::optional<size_t> usable_frame(const uint8_t* frame, size_t length);

// A radiotap header the walker refuses gives the defaults.
RadiotapJ3 read_radiotap_j3(const uint8_t* frame, size_t length);

// Channel number of a radiotap frequency; 0 for one outside the bands.
uint8_t channel_of_mhz(uint16_t mhz);

uint8_t rate_id_for_j3(uint8_t rate_code, uint8_t channel);

// Whether the 802.11 frame (after radiotap) is a data frame.
bool is_data_frame(const uint8_t* payload, size_t length);

// The per-packet power index of a dBm request at step quarter dB per index
// (nearest, halves away from zero), saturated into int.
int power_index_for_dbm(int dbm, int step);
// The same for a request in quarter dB.
int power_index_for_qdb(int qdb, int step);

void fill_data_tx_desc_8822c(uint8_t* desc, uint16_t payload_length, uint8_t rate, uint8_t rate_id,
                             uint8_t bandwidth, bool short_gi, bool ldpc, uint8_t stbc, bool group,
                             bool marked, uint8_t subchannel, uint8_t power_type, uint8_t pad_units,
                             bool no_fallback);

// A built block whose length is a whole multiple of packet_size moved to
// the other pad (one unit fewer, or one unit where there was none), so
// that no zero-length packet is needed to end it. False when packet_size
// is 0, the block is shorter than 48 bytes or its pad, or its length is
// not a multiple.
bool repad_tx_block_8822c(const uint8_t* block, size_t length, size_t packet_size,
                          std::vector<uint8_t>& out);

}  // namespace jaguar3
