// The emulated RTL8822B's receive-side models: the false-alarm and CCA
// counters the gain control reads, the noise probe at 0x0FF0, the
// TX-status report a sent frame asks for, and Wi-Fi frames on the air whose
// frequency offset follows the crystal cap.

#include "sim/chip/rtl8822b.h"

#include <algorithm>

namespace sim::chip {

namespace {

constexpr uint16_t kOfdmFa = 0x0F48;
constexpr uint16_t kCckFa = 0x0A5C;
constexpr uint16_t kCca = 0x0F08;
constexpr uint16_t kNoise = 0x0FF0;
constexpr uint16_t kNoiseProbe = 0x09E4;  // bit 30
constexpr uint16_t kIgiA = 0x0C50;
constexpr int kTxDescBytes = 48;
constexpr uint32_t kRxDescBytes = 24;

bool touches(uint32_t addr, uint16_t len, uint32_t reg, uint32_t width = 4) {
  return addr < reg + width && addr + len > reg;
}

uint32_t le32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void Rtl8822b::models_power_on_locked() {
  dig_period_ = 0;
  dig_reset_held_ = false;
  noise_next_ = 0;
  noise_reads_ = 0;
  next_air_ns_ = quarnell::clock().now().time_since_epoch().count() + int64_t(air_frames_.period_us) * 1000;
  air_frames_made_ = 0;
  efuse_flip_seen_ = 0;
}

DigCounts Rtl8822b::dig_counts_locked() const {
  if (dig_.model) {
    const int steps = std::max(0, int(reg_[kIgiA] & 0x7F) - 0x1C);
    const uint32_t drop = uint32_t(steps) * dig_.per_step;
    const uint32_t total = std::min<uint32_t>(dig_.at_floor > drop ? dig_.at_floor - drop : 0, 0xFFFF);
    DigCounts c;
    c.cck_fa = uint16_t(total / 4);
    c.ofdm_fa = uint16_t(total - c.cck_fa);
    return c;
  }
  if (dig_.script.empty()) return {};
  return dig_.script[std::min<size_t>(dig_period_, dig_.script.size() - 1)];
}

void Rtl8822b::models_read_locked(uint32_t addr, uint16_t len) {
  if (dig_.model || !dig_.script.empty()) {
    const bool ofdm_fa = touches(addr, len, kOfdmFa), cck_fa = touches(addr, len, kCckFa),
               cca = touches(addr, len, kCca);
    if (ofdm_fa || cck_fa || cca) {
      const DigCounts c = dig_counts_locked();
      const bool ofdm_held = (reg_[0x09A6] & 0x02) != 0;  // 0x09A4 bit 17
      const bool cck_held = (reg_[0x0A2D] & 0x80) == 0;   // 0x0A2C bit 15, active low
      const bool cca_held = (reg_[0x0B58] & 0x01) != 0;
      if (ofdm_fa) set_reg32(kOfdmFa, (reg32(kOfdmFa) & 0xFFFF0000u) | (ofdm_held ? 0 : c.ofdm_fa));
      if (cck_fa) set_reg32(kCckFa, (reg32(kCckFa) & 0xFFFF0000u) | (cck_held ? 0 : c.cck_fa));
      if (cca) set_reg32(kCca, cca_held ? 0 : uint32_t(c.ofdm_cca) << 16 | c.cck_cca);
    }
  }
  if (!noise_.script.empty() && touches(addr, len, kNoise) && (reg32(kNoiseProbe) & (1u << 30))) {
    set_reg32(kNoise, noise_.script[std::min(noise_next_, noise_.script.size() - 1)]);
    ++noise_next_;
    ++noise_reads_;
  }
}

void Rtl8822b::models_before_write_locked(uint32_t addr, uint16_t len) {
  if (touches(addr, len, 0x09A6, 1)) dig_reset_held_ = (reg_[0x09A6] & 0x02) != 0;
}

void Rtl8822b::models_write_locked(uint32_t addr, uint16_t len) {
  if (touches(addr, len, 0x09A6, 1)) {
    const bool held = (reg_[0x09A6] & 0x02) != 0;
    if (dig_reset_held_ && !held) ++dig_period_;
    dig_reset_held_ = held;
  }
}

void Rtl8822b::tx_report_locked(uint8_t const* data, size_t len) {
  // A data frame whose descriptor asks for a report (word 2 bit 19) is
  // answered as delivered at once, carrying its tag (word 6 bits 0-7),
  // MAC ID, queue and rate.
  if (len < size_t(kTxDescBytes) || (le32(data + 8) & (1u << 19)) == 0) return;
  const uint32_t w0 = le32(data), w1 = le32(data + 4), w4 = le32(data + 16), w6 = le32(data + 24);
  std::vector<uint8_t> frame(kRxDescBytes + 16, 0);
  put32(&frame[0], 16);
  put32(&frame[8], 1u << 28);  // chip-to-host
  uint8_t* c = &frame[kRxDescBytes];
  c[0] = 0xFF;
  c[2] = 0x0F;
  put32(c + 4, ((w1 >> 8) & 0x1F) << 8 | (w1 & 0x7F) << 16);
  put32(c + 8, (w6 & 0xFF) << 16 | ((w0 >> 24) & 1) << 29);
  put32(c + 12, (w4 & 0x7F) << 8);
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  fifo_bytes_ += frame.size();
  fifo_.push_back({std::move(frame), now});
}

void Rtl8822b::air_frames_locked(int64_t now_ns) {
  if (!air_frames_.enabled) return;
  const int64_t period = std::max<int64_t>(1, int64_t(air_frames_.period_us) * 1000);
  // A host that was away long does not get a flood: at most a FIFO's worth.
  if (now_ns - next_air_ns_ > 64 * period) next_air_ns_ = now_ns - 64 * period;
  while (next_air_ns_ <= now_ns) {
    const int cap = int(reg32(0x0024) >> 25) & 0x3F;
    const int cfo = std::clamp(air_frames_.cfo_per_step * (air_frames_.xtal_target - cap), -128, 127);
    std::vector<uint8_t> frame(kRxDescBytes + 32 + 64, 0);
    put32(&frame[0], 64 | 4u << 16 | 1u << 26);  // 64 bytes, 32 bytes of PHY status
    frame[12] = 12;                              // rate: HT MCS 0
    uint8_t* phy = &frame[kRxDescBytes];
    phy[1] = air_frames_.power;
    phy[2] = air_frames_.power;
    phy[16] = uint8_t(int8_t(-40));  // EVM of path A
    phy[20] = uint8_t(int8_t(cfo));
    phy[24] = 40;                    // SNR of path A, half dB
    for (size_t i = 0; i < 64; ++i) frame[kRxDescBytes + 32 + i] = uint8_t(i);
    fifo_bytes_ += frame.size();
    fifo_.push_back({std::move(frame), next_air_ns_});
    ++air_frames_made_;
    next_air_ns_ += period;
  }
}

void Rtl8822b::set_dig(DigKnobs const& k) {
  std::lock_guard lock(mutex_);
  dig_ = k;
}

void Rtl8822b::set_noise(NoiseKnobs const& k) {
  std::lock_guard lock(mutex_);
  noise_ = k;
  noise_next_ = 0;
}

void Rtl8822b::set_air_frames(AirFrameKnobs const& k) {
  std::lock_guard lock(mutex_);
  air_frames_ = k;
  next_air_ns_ = quarnell::clock().now().time_since_epoch().count() + int64_t(k.period_us) * 1000;
}

uint32_t Rtl8822b::dig_periods() const {
  std::lock_guard lock(mutex_);
  return dig_period_;
}

uint32_t Rtl8822b::noise_reads() const {
  std::lock_guard lock(mutex_);
  return noise_reads_;
}

uint64_t Rtl8822b::air_frames() const {
  std::lock_guard lock(mutex_);
  return air_frames_made_;
}

}  // namespace sim::chip
