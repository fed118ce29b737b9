/*
 * Turns radiotap requests into descriptor fields and builds or re-pads the descriptor itself.
 * usable_frame has to pass first, since its answer splits the buffer into radiotap header and
 * 802.11 payload; read_radiotap_j3 then yields the rate code and channel that rate_id_for_j3 maps
 * to a rate ID. fill_data_tx_desc_8822c packs such values, and repad_tx_block_8822c works on a
 * finished block. The functions share no state, and both writers end with the checksum, so a field
 * changed later needs it computed again.
 */
#include "driver/jaguar3/tx_build.h"

#include "driver/jaguar3/tx_desc.h"
#include "driver/radiotap.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace jaguar3 {

namespace {

int saturate(int64_t v) { return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Takes twice the request so that half a step stays a whole number. Division truncates toward
// zero, hence the signed bias: 5 quarter dB at step 2 gives (10 + 2) / 4 = 3, and -5 gives -3.
int64_t nearest_index(int64_t twice, int64_t step) {
  const int64_t den = 2 * step;
  return twice >= 0 ? (twice + step) / den : (twice - step) / den;
}

}  // namespace

std::optional<size_t> usable_frame(const uint8_t* frame, size_t length) {
  if (!frame || length <= 7) return std::nullopt;
  const size_t rt = size_t(frame[2]) | size_t(frame[3]) << 8;
  if (rt == 0 || rt >= length) return std::nullopt;
  // A longer payload would wrap the 16-bit length and let the chip take
  // frame bytes for the next descriptor.
  if (length - rt > 0xFFFF) return std::nullopt;
  return rt;
}

uint8_t channel_of_mhz(uint16_t f) {
  // Channel 14 is off the 5 MHz grid: the formula below would give 15.
  if (f == 2484) return 14;
  if (f >= 2412 && f <= 2472) return uint8_t((f - 2407) / 5);
  if (f >= 5000 && f <= 6265) return uint8_t((f - 5000) / 5);
  return 0;
}

RadiotapJ3 read_radiotap_j3(const uint8_t* frame, size_t length) {
  RadiotapJ3 r;
  ieee80211_radiotap_iterator it{};
  const int max = int(std::min<size_t>(length, INT_MAX));
  if (ieee80211_radiotap_iterator_init(&it, frame, max, nullptr) != 0) return r;
  while (ieee80211_radiotap_iterator_next(&it) == 0) {
    if (!it.is_radiotap_ns) continue;
    const uint8_t* a = it.this_arg;
    switch (it.this_arg_index) {
      case 2:  // rate
        r.rate_code = a[0];
        r.rate_set = true;
        break;
      case 3:  // channel
        r.channel = channel_of_mhz(uint16_t(a[0] | a[1] << 8));
        break;
      case 10:  // dBm TX power
        r.dbm = int8_t(a[0]);
        break;
      case 15:  // TX flags
        r.flags_high = a[1];
        break;
      case 19: {  // MCS
        const uint8_t k = a[0], g = a[1], m = a[2];
        // The limit keeps HT codes within 0x80-0x9F, clear of the VHT codes from 0xA0.
        if ((k & 0x02) && m < 32) {
          r.rate_code = uint8_t(0x80 + m);
          r.rate_set = true;
        }
        if ((g & 3) == 1) r.bandwidth = 1;
        r.ldpc = (k & 0x10) && (g & 0x10);
        r.short_gi = g & 0x04;
        if (k & 0x20) r.stbc = (g >> 5) & 3;
        break;
      }
      case 21: {  // VHT
        const uint8_t k = a[0], g = a[2], b = a[3], mn = a[4], coding = a[8];
        if ((k & 0x40) && b >= 1 && b <= 3) r.bandwidth = 1;
        if (b >= 4 && b <= 10) r.bandwidth = 2;
        const int nss = mn & 0x0F;
        const int mcs = mn >> 4;
        if (nss != 0) {
          // An mn of 0x92 means 2 streams and MCS 9: 0xA0 + 10 + 9 = 0xB3. The clamps cap the code
          // at 0xC7.
          r.rate_code = uint8_t(0xA0 + 10 * (std::min(nss, 4) - 1) + std::min(mcs, 9));
          r.rate_set = true;
        }
        r.ldpc = coding & 1;
        r.short_gi = (k & 0x04) && (g & 0x04);
        r.stbc = (k & 0x01) && (g & 0x01) ? 1 : 0;
        break;
      }
      default:
        break;
    }
  }
  return r;
}

uint8_t rate_id_for_j3(uint8_t r, uint8_t channel) {
  // An unnamed channel, 0, counts as 2.4 GHz.
  const bool g = channel < 15;
  if (r == 2 || r == 4 || r == 11 || r == 22) return 8;
  if (r == 0x7F) return g ? 3 : 5;
  if (r < 0x80) return g ? 6 : 7;
  if (r <= 0x87) return g ? 3 : 5;
  if (r <= 0x9F) return g ? 2 : 4;
  if (r <= 0xA9) return 10;
  return 9;
}

bool is_data_frame(const uint8_t* payload, size_t length) {
  return length >= 1 && (payload[0] & 0x0C) == 0x08;
}

int power_index_for_dbm(int dbm, int step) { return power_index_for_qdb(4 * dbm, step); }

int power_index_for_qdb(int qdb, int step) {
  return saturate(nearest_index(2 * int64_t(qdb), std::max<int64_t>(step, 1)));
}

void fill_data_tx_desc_8822c(uint8_t* d, uint16_t length, uint8_t rate, uint8_t rate_id,
                             uint8_t bw, bool sgi, bool ldpc, uint8_t stbc, bool group, bool marked,
                             uint8_t sub, uint8_t power_type, uint8_t pad, bool no_fallback) {
  std::memset(d, 0, kTxDescBytes);
  uint32_t w0 = uint32_t(length) | uint32_t(kTxDescBytes) << 16 | 1u << 26 | 1u << 31;
  if (group) w0 |= 1u << 24;
  uint32_t w1 = 1u | 0x12u << 8 | uint32_t(rate_id & 0x1F) << 16;
  if (pad) w1 |= uint32_t(pad & 0x1F) << 24;
  uint32_t w3 = 1u << 8;
  if (no_fallback) w3 |= 1u << 10;
  const uint32_t w4 = uint32_t(rate & 0x7F) | 1u << 17 | 12u << 18;
  uint32_t w5 = uint32_t(sub & 0xF) | uint32_t(sgi) << 4 | uint32_t(bw & 3) << 5 |
                uint32_t(ldpc) << 7 | uint32_t(stbc & 3) << 8;
  if (power_type) w5 |= uint32_t(power_type & 3) << 28;
  uint32_t w8 = 1u << 15;
  // Marked frames lose the group bit and word 8 bit 15 set above and go without rate fallback
  // whatever no_fallback says, so this must follow the ordinary settings.
  if (marked) {
    w8 &= ~(1u << 15);
    w0 &= ~(1u << 24);
    w3 |= 1u << 10 | 1u << 15 | 1u << 22;
  }
  put_le32(d + 0, w0);
  put_le32(d + 4, w1);
  put_le32(d + 8, 63u << 24);
  put_le32(d + 12, w3);
  put_le32(d + 16, w4);
  put_le32(d + 20, w5);
  put_le32(d + 24, 1);
  put_le32(d + 32, w8);
  // Comes last because it covers every word. It reads the pad count from word 1: with pad units
  // set, the pad bytes behind the descriptor must already hold their final contents.
  fill_tx_desc_checksum(d);
}

bool repad_tx_block_8822c(const uint8_t* block, size_t length, size_t packet_size,
                          std::vector<uint8_t>& out) {
  if (packet_size == 0 || length < kTxDescBytes || length % packet_size != 0) return false;
  const size_t p = 8 * ((le32(block + 4) >> 24) & 0x1F);
  if (length < kTxDescBytes + p) return false;
  // With 512-byte packets, a 512-byte block without pad grows to 520, and one with a single pad
  // unit shrinks to 504.
  const size_t c = p > 0 ? p - 8 : 8;
  // Zeroes the new pad as well. block must not point into out, whose contents are replaced here.
  out.assign(length + c - p, 0);
  std::memcpy(out.data(), block, kTxDescBytes);
  std::memcpy(out.data() + kTxDescBytes + c, block + kTxDescBytes + p, length - kTxDescBytes - p);
  uint32_t w1 = le32(out.data() + 4);
  w1 = (w1 & ~(0x1Fu << 24)) | uint32_t(c / 8) << 24;
  put_le32(out.data() + 4, w1);
  fill_tx_desc_checksum(out.data());
  return true;
}

}  // namespace jaguar3
