#pragma once
// The Jaguar2 transmit path (frame injection): the caller's frame carries a
// radiotap header (rate, channel, dBm power, MCS, VHT) in front of the
// 802.11 frame; an RTL8822B TX descriptor is built in its place and the
// block goes out on the bulk-OUT endpoint of its queue, alone or with up to
// two more frames in one transfer.
//
// TX descriptor (48 bytes, twelve little-endian words, zeroed first):
//   word 0: 0-15 frame length, 16-23 descriptor length 0x30, 24 broadcast,
//           26 and 31 set
//   word 1: 0-6 MAC ID 1, 8-12 queue select (0x12 management by default),
//           16-20 rate ID, 24-28 packet offset (1 with the 8-byte USB pad)
//   word 2: 12 A-MPDU, 19 TX-report request, 20-22 A-MPDU density,
//           24-29 group ID 0x3F
//   word 3: 8 use the given rate, 10 no rate fallback, 15 NAV from the
//           header, 17-21 A-MPDU maximum, 22-23 NDPA kind
//   word 4: 0-6 data rate, 17 retry-limit enable, 18-23 retry limit
//   word 5: 0-3 sub-channel, 4 short GI, 5-6 bandwidth, 7 LDPC, 8-9 STBC,
//           28-30 per-packet power step
//   word 6: 0-11 software tag;  word 7: 0-15 checksum, 24-31 frames in the
//   transfer (first descriptor only);  word 8: 15 hardware sequence
// The checksum (tx_desc.h) is recomputed after every change of bytes 0-31.

#include "driver/device_config.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/jaguar2/tx_desc.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"
#include "driver/tx_power.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace jaguar2 {

// Fills the descriptor fields the data path sets for every frame (the
// header length is the chip maker's argument and goes nowhere).
void fill_data_tx_desc_8822b(uint8_t* desc, uint32_t frame_length, uint8_t hw_rate, uint8_t rate_id,
                             uint8_t bandwidth, bool short_gi, bool ldpc, uint8_t stbc, bool broadcast,
                             uint8_t header_words, bool ndpa, uint8_t sub_channel, uint8_t power_step,
                             uint8_t pad);

// What the path needs of the radio around it.
struct TxHooks {
  std::function<SelectedChannel()> channel;                 // the stored channel
  std::function<void(uint8_t)> fast_retune;                 // FastRetune(channel, true)
  std::function<std::optional<quarnell::TxMode>()> tx_mode;  // the TX-mode override
  std::function<quarnell::AmpduMode()> ampdu_mode;
  std::function<uint8_t()> packet_power_step;               // the default per-packet step
  std::function<bool()> stbc_capable;                       // GetTxCaps: STBC
};

// What a radiotap header asks of one frame, in the chip maker's rate
// numbering (legacy in 500 kb/s units, 0x80 + HT MCS, 0x96 + 10 x streams
// + VHT MCS).
struct RadiotapRequest {
  uint8_t rate_code = 2;  // 1 Mb/s
  bool rate_given = false;
  uint8_t bandwidth = 0;  // 0, 1, 2 = 20, 40, 80 MHz
  bool short_gi = false;
  bool ldpc = false;
  uint8_t stbc = 0;
  uint8_t channel = 0;  // 0: none named
  std::optional<int8_t> dbm_power;
};

// Reads the header of frame; a header the iterator refuses gives the
// defaults.
RadiotapRequest read_radiotap(const uint8_t* frame, size_t length);

// The radiotap header's length (u16 at byte 2), when the frame is long
// enough to be sent: at least 8 bytes and longer than its header.
std::optional<size_t> radiotap_length(const uint8_t* frame, size_t length);

// Rate ID of a rate code on a channel (5 GHz from channel 15 on).
uint8_t rate_id_for(uint8_t rate_code, uint8_t channel);
// Data sub-channel of a frame of width frame_bw in a channel of width
// channel_width (ChannelWidth_t codes) with the given primary offset.
uint8_t sub_channel_for(int channel_width, uint8_t primary_offset, uint8_t frame_bw);
// The per-packet power step nearest a relative request in dB.
uint8_t power_step_for(int request_db);

class TxPath {
 public:
  TxPath(RtlAdapter adapter, std::shared_ptr<Logger> logger, const quarnell::DeviceConfig& config,
         ChipVariant variant, TxHooks hooks);

  // Descriptor (with the 8-byte pad when pad is 1) and 802.11 frame at out;
  // the block's length, or 0 when the frame is refused (shorter than 8
  // bytes, a radiotap length of 0 or not below the length, or an 802.11
  // frame longer than the descriptor's 16-bit length can say). out holds at
  // least 48 + 8 x pad + the 802.11 frame's length, zeroed.
  size_t build_tx_block(const uint8_t* frame, size_t length, uint8_t* out, uint8_t pad);

  uint8_t tx_ep_for(const uint8_t* descriptor) const;
  bool ac_queue_ok() const;

  bool send_packet(const uint8_t* frame, size_t length);
  size_t send_packets(const TxPacketView* views, size_t count);

  // The tag the next report-requesting frame carries, when reports are on.
  std::optional<uint8_t> next_tx_report_tag() const;

  // The bulk maximum packet size of the adapter's speed.
  uint32_t bulk_max_packet() const;

 private:
  bool is_data_frame(const uint8_t* frame, size_t rt_len, size_t length) const;
  // A frame's 802.11 part and its radiotap channel (0 for none).
  struct Item {
    size_t index;
    size_t rt_len;
    size_t dot11_len;
  };

  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  const quarnell::DeviceConfig& config_;
  ChipVariant variant_;
  TxHooks hooks_;
  std::atomic<uint64_t> tag_counter_{0};
};

}  // namespace jaguar2
