/*
 * Builds a receive block in one growing byte buffer, frames in call order. add() writes a 24-byte
 * descriptor, driver info, shift bytes and payload; tx_report() packs a 16-byte payload and passes
 * it to add() as a C2H frame. The builder methods return the object, so calls can be chained.
 */
#include "sim/chip/rx_aggregate.h"

#include <algorithm>

namespace sim::chip {

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

RxAggregateJ3& RxAggregateJ3::add(RxFrameJ3 const& f) {
  const size_t start = bytes_.size();
  const size_t drvinfo = size_t(std::clamp(f.drvinfo_units, 0, 15)) * 8;
  const size_t shift = size_t(f.shift & 3);
  const size_t len = f.frame.size() & 0x3FFF;
  const size_t used = 24 + drvinfo + shift + len;
  // Padding to 8 bytes keeps the next descriptor aligned: 24 + 32 + 2 + 100 = 158 grows to 160.
  // The pointer d is taken afterwards because resize may move the buffer.
  bytes_.resize(start + (used + 7) / 8 * 8, 0);
  uint8_t* d = bytes_.data() + start;
  // The override changes only the length the descriptor reports; layout and copying still use len,
  // so the two can disagree deliberately.
  const uint32_t length = f.length_override >= 0 ? uint32_t(f.length_override) & 0x3FFF : uint32_t(len);
  const bool phy = f.with_phy_status && !f.c2h && drvinfo > 0;
  put32(d, length | (f.crc_error ? 1u << 14 : 0) | (f.icv_error ? 1u << 15 : 0) | uint32_t(drvinfo / 8) << 16 |
               uint32_t(shift) << 24 | (phy ? 1u << 26 : 0));
  put32(d + 4, f.word1_bit15 ? 1u << 15 : 0);
  put32(d + 8, (f.c2h ? 1u << 28 : 0) | uint32_t(f.word2_bits29_30 & 3) << 29);
  put32(d + 12, f.rate & 0x7F);
  put32(d + 20, f.tsf);
  if (phy) {
    uint8_t* s = d + 24;
    PhyStatusJ3 const& p = f.phy;
    s[0] = uint8_t(p.page & 0x0F);
    if (p.page == 0) {
      s[1] = p.power[0];
    } else {
      for (int i = 0; i < 4; ++i) s[1 + i] = p.power[size_t(i)];
      s[5] = p.subchannel;
      s[7] = uint8_t((p.flag5 ? 0x20 : 0) | (p.flag6 ? 0x40 : 0));
      // The last byte written here is s[27]. Driver info comes in 8-byte units, so this needs at
      // least four; one unit already holds the fields above.
      if (drvinfo >= 28) {
        for (int i = 0; i < 4; ++i) {
          s[16 + i] = uint8_t(p.evm[size_t(i)]);
          s[24 + i] = uint8_t(p.snr[size_t(i)]);
        }
        s[20] = uint8_t(p.cfo_a);
      }
    }
  }
  std::copy(f.frame.begin(), f.frame.begin() + long(len), d + 24 + drvinfo + shift);
  return *this;
}

RxAggregateJ3& RxAggregateJ3::tx_report(TxReportJ3 const& r, int drvinfo_units) {
  RxFrameJ3 f;
  f.c2h = true;
  f.with_phy_status = false;
  f.drvinfo_units = drvinfo_units;
  f.frame.assign(16, 0);
  f.frame[0] = 0xFF;
  f.frame[2] = 0x0F;
  put32(f.frame.data() + 4, uint32_t(r.field5 & 0x1F) << 8 | uint32_t(r.missed & 7) << 13 | uint32_t(r.macid & 0x7F) << 16);
  put32(f.frame.data() + 8, r.queue_time | uint32_t(r.tag) << 16 | uint32_t(r.rts_retries & 0xF) << 24 |
                                (r.bmc ? 1u << 29 : 0) | uint32_t(r.state & 3) << 30);
  put32(f.frame.data() + 12, uint32_t(r.retries & 0x3F) | uint32_t(r.final_rate & 0x7F) << 8);
  return add(f);
}

RxAggregateJ3& RxAggregateJ3::zeros(size_t n) {
  // A count that is not a multiple of 8 shifts later frames off their 8-byte alignment.
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

}  // namespace sim::chip
