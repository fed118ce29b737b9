/*
 * Decodes a received bulk transfer in steps that a caller drives. read_rx_desc sizes one frame and
 * says where the next begins, fill_rx_packet turns that same descriptor and its RxDescInfo into a
 * Packet, and parse_c2h_tx_report decodes a firmware report from frame bytes. The length check in
 * read_rx_desc has to come first, because fill_rx_packet does no bounds check of its own. No state
 * is kept between calls.
 */
#include "driver/jaguar3/rx_parse.h"

#include "driver/jaguar3/tx_desc.h"

namespace jaguar3 {

bool read_rx_desc(const uint8_t* desc, size_t remaining, RxDescInfo& info) {
  if (remaining < kRxDescBytes) return false;
  const uint32_t w0 = le32(desc);
  info.frame_length = w0 & 0x3FFF;
  info.drvinfo_bytes = ((w0 >> 16) & 0xF) * 8;
  info.shift = (w0 >> 24) & 0x3;
  info.c2h = (le32(desc + 8) >> 28) & 1;
  info.frame_offset = kRxDescBytes + info.drvinfo_bytes + info.shift;
  const size_t packet = info.frame_offset + info.frame_length;
  if (info.frame_length == 0 || packet > remaining) return false;
  // Rounds up to a multiple of 8: 24 + 0 + 0 + 100 = 124 gives 128. For the last frame this can
  // pass remaining by up to 7, so a walk must compare the two before subtracting.
  info.next_offset = (packet + 7) & ~size_t(7);
  return true;
}

uint8_t rx_bw_code(uint8_t s, uint8_t rate, uint8_t tuned_bw_code) {
  if (s > 12) return 2;
  if (s >= 9) return 1;
  if (s >= 1) return 0;
  // With nibble 0, rates 0-11 give code 0 whatever the tuning.
  return rate >= 12 ? tuned_bw_code : 0;
}

int fill_rx_packet(const uint8_t* desc, const RxDescInfo& info, uint8_t tuned_bw_code, Packet& p) {
  const uint32_t w0 = le32(desc);
  p = Packet{};
  p.length = uint16_t(info.frame_length);
  p.phy_status = (w0 >> 26) & 1;
  p.drvinfo_bytes = uint8_t(info.drvinfo_bytes);
  p.shift = uint8_t(info.shift);
  p.crc_err = (w0 >> 14) & 1;
  p.icv_err = (w0 >> 15) & 1;
  p.tsf_low = le32(desc + 20);
  p.rate = uint16_t(le32(desc + 12) & 0x7F);
  p.ampdu = (le32(desc + 4) >> 15) & 1;
  p.ppdu_count = (le32(desc + 8) >> 29) & 3;
  p.kind = info.c2h ? kPacketKindC2h : 0;
  // Points into the transfer buffer without copying, so that buffer must outlive the use of the
  // Packet.
  p.data = desc + info.frame_offset;
  p.data_length = info.frame_length;

  // 28 bytes cover the highest index read below, s[27].
  if (!p.phy_status || info.c2h || info.drvinfo_bytes < 28) return -1;
  const uint8_t* s = desc + kRxDescBytes;
  const int page = s[0] & 0x0F;
  if (page == 0) {
    p.power[0] = s[1];
    return 0;
  }
  for (int i = 0; i < 4; ++i) p.power[size_t(i)] = s[1 + i];
  p.stbc = (s[7] >> 6) & 1;
  p.ldpc = (s[7] >> 5) & 1;
  const uint8_t rate = uint8_t(p.rate);
  const uint8_t sub = rate >= 4 && rate <= 11 ? s[5] & 0x0F : s[5] >> 4;
  p.bw_code = rx_bw_code(sub, rate, tuned_bw_code);
  if (page == 1) {
    for (int i = 0; i < 4; ++i) {
      p.evm[size_t(i)] = int8_t(s[16 + i]);
      p.snr[size_t(i)] = int8_t(s[24 + i]);
    }
    p.cfo_tail_a = int8_t(s[20]);
  }
  return page;
}

bool parse_c2h_tx_report(const uint8_t* f, size_t length, quarnell::TxReport& r) {
  // Sixteen bytes cover the word read at offset 12.
  if (length < 16 || f[0] != 0xFF || f[2] != 0x0F) return false;
  const uint32_t v = le32(f + 4);
  const uint32_t w = le32(f + 8);
  const uint32_t k = le32(f + 12);
  r = quarnell::TxReport{};
  r.present = 1;
  r.state = uint8_t(w >> 30);
  r.bmc = (w >> 29) & 1;
  r.macid = uint8_t((v >> 16) & 0x7F);
  r.queue = uint8_t((v >> 8) & 0x1F);
  r.retries = uint8_t(k & 0x3F);
  r.rts_retries = uint8_t((w >> 24) & 0xF);
  r.queue_time_raw = uint16_t(w);
  r.final_rate = uint8_t((k >> 8) & 0x7F);
  r.tag = uint8_t(w >> 16);
  r.missed = uint8_t((v >> 13) & 7);
  return true;
}

}  // namespace jaguar3
