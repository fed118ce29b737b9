#pragma once
// Bulk-IN transfers as the RTL8822B sends them, byte by byte: a receive
// descriptor in front of every frame, the PHY status (CCK or OFDM layout)
// or other driver information behind it, the shift, the frame, and padding
// to the next multiple of 8; chip-to-host TX-status reports as frames of
// their own.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace j2fix {

inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The PHY-status bytes the receive path reads; the rest stay 0.
struct Phy {
  std::array<uint8_t, 4> power{};  // dBm + 110 (power[0] is the CCK power of a CCK frame)
  uint8_t sub = 0;                 // byte 5: legacy sub-channel bits 0-3, HT/VHT bits 4-7
  bool ldpc = false;
  bool stbc = false;
  std::array<int8_t, 4> evm{};
  int8_t cfo = 0;  // CFO tail of path A
  std::array<int8_t, 4> snr{};  // half dB
};

inline std::vector<uint8_t> phy_status(const Phy& p, size_t bytes = 32) {
  std::vector<uint8_t> s(bytes, 0);
  auto put = [&](size_t at, uint8_t v) {
    if (at < s.size()) s[at] = v;
  };
  for (size_t k = 0; k < 4; ++k) {
    put(1 + k, p.power[k]);
    put(16 + k, uint8_t(p.evm[k]));
    put(24 + k, uint8_t(p.snr[k]));
  }
  put(5, p.sub);
  put(7, uint8_t((p.ldpc ? 0x20 : 0) | (p.stbc ? 0x40 : 0)));
  put(20, uint8_t(p.cfo));
  return s;
}

struct RxFrame {
  std::vector<uint8_t> payload;
  uint8_t rate = 4;
  std::vector<uint8_t> drvinfo;  // its length must be a multiple of 8 (up to 120)
  bool phy_bit = false;
  uint8_t shift = 0;
  bool crc = false;
  bool icv = false;
  bool ampdu = false;
  bool c2h = false;
  uint8_t ppdu = 0;
  uint32_t tsf = 0;
  std::optional<uint16_t> length;  // the descriptor's packet length, when not the payload's
};

inline std::array<uint8_t, 24> descriptor(const RxFrame& f) {
  std::array<uint8_t, 24> d{};
  const uint32_t len = f.length ? *f.length : uint32_t(f.payload.size());
  put32(&d[0], (len & 0x3FFF) | (f.crc ? 1u << 14 : 0) | (f.icv ? 1u << 15 : 0) |
                   uint32_t((f.drvinfo.size() / 8) & 0x0F) << 16 | uint32_t(f.shift & 3) << 24 |
                   (f.phy_bit ? 1u << 26 : 0));
  put32(&d[4], f.ampdu ? 1u << 15 : 0);
  put32(&d[8], (f.c2h ? 1u << 28 : 0) | uint32_t(f.ppdu & 3) << 29);
  put32(&d[12], f.rate & 0x7F);
  put32(&d[20], f.tsf);
  return d;
}

// Descriptor, driver information, shift bytes (0xEE, so that reading them
// as the frame shows) and the frame; then zeros to the next multiple of 8.
inline void append(std::vector<uint8_t>& transfer, const RxFrame& f) {
  const auto d = descriptor(f);
  transfer.insert(transfer.end(), d.begin(), d.end());
  transfer.insert(transfer.end(), f.drvinfo.begin(), f.drvinfo.end());
  transfer.insert(transfer.end(), f.shift, 0xEE);
  transfer.insert(transfer.end(), f.payload.begin(), f.payload.end());
  while (transfer.size() % 8 != 0) transfer.push_back(0);
}

inline std::vector<uint8_t> transfer(const std::vector<RxFrame>& frames) {
  std::vector<uint8_t> t;
  for (const RxFrame& f : frames) append(t, f);
  return t;
}

// A frame body of n bytes, numbered so that a wrong start shows.
inline std::vector<uint8_t> body(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

inline RxFrame ofdm(const Phy& phy, uint8_t rate = 12, size_t bytes = 64) {
  RxFrame f;
  f.payload = body(bytes);
  f.rate = rate;
  f.drvinfo = phy_status(phy);
  f.phy_bit = true;
  return f;
}

inline RxFrame cck(uint8_t power, uint8_t rate = 2, size_t bytes = 64) {
  Phy p;
  p.power[0] = power;
  RxFrame f = ofdm(p, rate, bytes);
  return f;
}

// A chip-to-host TX-status report: its fields at their bits of the words
// at bytes 4, 8 and 12 behind the 0xFF / 0x0F tag bytes.
struct TxReportBits {
  uint8_t queue = 0;
  uint8_t missed = 0;
  uint8_t macid = 0;
  uint16_t queue_time = 0;
  uint8_t tag = 0;
  uint8_t rts_retries = 0;
  bool bmc = false;
  uint8_t state = 0;
  uint8_t retries = 0;
  uint8_t final_rate = 0;
};

inline std::vector<uint8_t> tx_report_payload(const TxReportBits& r, size_t bytes = 16) {
  std::vector<uint8_t> c(bytes, 0);
  c[0] = 0xFF;
  c[2] = 0x0F;
  put32(&c[4], uint32_t(r.queue & 0x1F) << 8 | uint32_t(r.missed & 7) << 13 | uint32_t(r.macid & 0x7F) << 16);
  put32(&c[8], uint32_t(r.queue_time) | uint32_t(r.tag) << 16 | uint32_t(r.rts_retries & 0x0F) << 24 |
                   (r.bmc ? 1u << 29 : 0) | uint32_t(r.state & 3) << 30);
  put32(&c[12], uint32_t(r.retries & 0x3F) | uint32_t(r.final_rate & 0x7F) << 8);
  return c;
}

inline RxFrame c2h(std::vector<uint8_t> payload) {
  RxFrame f;
  f.payload = std::move(payload);
  f.c2h = true;
  f.rate = 0;
  return f;
}

}  // namespace j2fix
