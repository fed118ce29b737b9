// The efuse of both Jaguar3 dies: the logical map, the RTL8822E's cache,
// the permanent MAC address and the RTL8822E's 5 GHz TX power bases.

#include "driver/jaguar3/efuse_walk.h"
#include "driver/jaguar3/hal_jaguar3.h"
#include "driver/jaguar3/pause.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace jaguar3 {

namespace {

// One register carries the whole exchange: the position goes into bits 16-26, bit 29 reports ready
// and the data arrives in the low byte.
constexpr uint16_t kEfuseCtrl = 0x0030;
constexpr uint32_t kEfuseReady = 1u << 29;
// A byte is given up after 1000 polls, each preceded by a 50 us pause, so a silent chip costs at
// least 50 ms per position.
constexpr int kEfusePolls = 1000;
constexpr auto kEfusePollGap = std::chrono::microseconds(50);

// Bytes of a decode that covers every offset the cache and the MAC need.
constexpr size_t kFullDecode = 359;
constexpr size_t kRfeDecode = 320;
// The highest offset the TX power lookup reads is 0x5A, so 128 bytes cover it.
constexpr size_t kTxPowerDecode = 128;
constexpr size_t kProbeDecode = 256;

constexpr uint16_t kRfeTypeAt = 0xCA;
constexpr uint16_t kMacUsbAt = 0x157;
constexpr uint16_t kMacPcieAt = 0x120;
constexpr uint16_t kBase5gA = 0x22;
constexpr uint16_t kDiff5gA = 0x30;
constexpr uint16_t kBase5gB = 0x4C;
constexpr uint16_t kDiff5gB = 0x5A;

// The 5 GHz TX power group of a channel above 14; group 14 shares the
// bytes of group 13.
uint8_t group_5g(uint8_t ch) {
  // Each entry is the last channel of its group: channel 36 falls in group 0, 100 in group 4 and
  // 149 in group 10.
  static constexpr uint8_t kLast[] = {42, 48, 58, 64, 106, 114, 122, 130, 138, 144, 155, 161, 171, 177};
  uint8_t g = 0;
  while (g < sizeof kLast && ch > kLast[g]) ++g;
  return std::min<uint8_t>(g, 13);
}

// The low nibble of the diff byte is a signed step from -8 to 7: base 0x50 with nibble 0xE gives
// 0x4E. A blank base stays 0xFF, so callers can still tell that nothing was programmed.
uint8_t with_diff(uint8_t base, uint8_t diff_byte) {
  if (base == 0xFF) return base;
  int diff = diff_byte & 0x0F;
  if (diff >= 8) diff -= 16;
  return uint8_t(base + diff);
}

}  // namespace

// Switching off undoes the switch-on steps in exact reverse order, with the same 1 ms pause
// between bits 14 and 15 of REG 0x00. Keep the two halves mirrored when changing either.
void HalJaguar3::efuse_pwr_cut_8822e(bool on) {
  auto* t = adapter.transport.get();
  if (on) {
    adapter.rtw_write<uint8_t>(0x00CC, uint8_t(t->read8(0x00CC) | 0x04));
    adapter.rtw_write<uint16_t>(0x0000, uint16_t(t->read16(0x0000) | 0x4000));
    pause(adapter, std::chrono::milliseconds(1));
    adapter.rtw_write<uint16_t>(0x0000, uint16_t(t->read16(0x0000) | 0x8000));
    adapter.rtw_write<uint16_t>(0x0000, uint16_t(t->read16(0x0000) & 0xFEFF));
    adapter.rtw_write<uint32_t>(0x00A4, t->read32(0x00A4) | 0x00080000);
  } else {
    adapter.rtw_write<uint32_t>(0x00A4, t->read32(0x00A4) & 0xFFF7FFFF);
    adapter.rtw_write<uint16_t>(0x0000, uint16_t(t->read16(0x0000) | 0x0100));
    adapter.rtw_write<uint16_t>(0x0000, uint16_t(t->read16(0x0000) & 0x7FFF));
    pause(adapter, std::chrono::milliseconds(1));
    adapter.rtw_write<uint16_t>(0x0000, uint16_t(t->read16(0x0000) & 0xBFFF));
    adapter.rtw_write<uint8_t>(0x00CC, uint8_t(t->read8(0x00CC) & 0xFB));
  }
}

bool HalJaguar3::efuse_byte_8822e(uint16_t position, uint8_t& out) {
  auto* t = adapter.transport.get();
  // The mask keeps bits 27, 28, 30 and 31. It clears the ready bit, so that the polls wait for
  // this read's answer, and the old position and data. A position must fit in 11 bits, or it would
  // spill into the kept bits.
  adapter.rtw_write<uint32_t>(kEfuseCtrl, (t->read32(kEfuseCtrl) & 0xD8000000) |
                                              uint32_t(position) << 16);
  for (int poll = 0; poll < kEfusePolls; ++poll) {
    pause(adapter, kEfusePollGap);
    const uint32_t v = t->read32(kEfuseCtrl);
    if (v & kEfuseReady) {
      out = uint8_t(v);
      return true;
    }
  }
  out = 0xFF;
  return false;
}

// A time-out reads as 0xFF, just like a blank byte. The power cut is left as the caller has it.
uint8_t HalJaguar3::efuse_phys_read_8822e(uint16_t address) {
  uint8_t v = 0xFF;
  efuse_byte_8822e(address & 0x7FF, v);
  return v;
}

void HalJaguar3::read_efuse_logical_map(uint8_t* buf, size_t len) {
  if (!is_8822e()) {
    decode_efuse_8822c(
        [this](uint16_t p, uint8_t& out) { return adapter.efuse_OneByteRead(p, &out); }, buf, len);
    return;
  }
  // The RTL8822E's bytes are read between power cut on and off, while the RTL8822C's come straight
  // from the adapter's own byte read.
  efuse_pwr_cut_8822e(true);
  decode_efuse_8822e([this](uint16_t p, uint8_t& out) { return efuse_byte_8822e(p, out); }, buf,
                     len);
  efuse_pwr_cut_8822e(false);
}

bool HalJaguar3::mac_programmed(const uint8_t* m) {
  const bool zeros = std::all_of(m, m + 6, [](uint8_t b) { return b == 0x00; });
  const bool ones = std::all_of(m, m + 6, [](uint8_t b) { return b == 0xFF; });
  return !zeros && !ones;
}

void HalJaguar3::cache_efuse_8822e() {
  if (!is_8822e()) return;
  uint8_t map[kFullDecode] = {};
  read_efuse_logical_map(map, sizeof map);
  // The cache keeps the first 256 bytes only. Both MAC offsets, 0x120 and 0x157, lie beyond them,
  // which is why the address is copied out separately while the full decode is at hand.
  std::memcpy(efuse_map.data(), map, efuse_map.size());
  // From here on the RFE type and TX power lookups use the cache instead of walking the chip
  // again.
  efuse_cached = true;
  const uint16_t at = adapter.transport->is_usb() ? kMacUsbAt : kMacPcieAt;
  std::memcpy(mac.data(), map + at, mac.size());
  mac_valid = mac_programmed(mac.data());
  logger->info("Jaguar3(8822e): efuse decoded (0x22={:x} 0x4c={:x} 0xca={:x})", map[0x22],
               map[0x4C], map[kRfeTypeAt]);
  if (mac_valid) {
    logger->info("Jaguar3(8822e): efuse MAC {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0],
                 mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
}

uint8_t HalJaguar3::read_efuse_rfe_type() {
  uint8_t rfe = 0xFF;
  if (efuse_cached) {
    rfe = efuse_map[kRfeTypeAt];
  } else {
    uint8_t map[kRfeDecode];
    read_efuse_logical_map(map, sizeof map);
    rfe = map[kRfeTypeAt];
  }
  // A blank byte becomes type 0, which the bring-up turns into 21 on an RTL8822E.
  return rfe == 0xFF ? 0 : rfe;
}

bool HalJaguar3::probe_efuse_map(uint8_t* buf, size_t len) {
  if (is_8822e() || len != kProbeDecode || buf == nullptr) return false;
  read_efuse_logical_map(buf, len);
  return true;
}

// Leaves out untouched whenever it answers false.
bool HalJaguar3::perm_mac(uint8_t* out) {
  if (out == nullptr) return false;
  if (!mac_valid) {
    // The RTL8822E's address comes from its cache only; an RTL8822C's walk
    // is made once, whatever it found.
    if (mac_probed || is_8822e()) return false;
    mac_probed = true;
    uint8_t map[kFullDecode];
    read_efuse_logical_map(map, sizeof map);
    const uint16_t at = adapter.transport->is_usb() ? kMacUsbAt : kMacPcieAt;
    std::memcpy(mac.data(), map + at, mac.size());
    mac_valid = mac_programmed(mac.data());
    if (!mac_valid) return false;
  }
  std::memcpy(out, mac.data(), mac.size());
  return true;
}

void HalJaguar3::read_efuse_txpwr_base_8822e(uint8_t channel, uint8_t& base_a, uint8_t& base_b) {
  // Both outputs start at 0xFF, meaning no base, and keep it for an RTL8822C or a channel up to
  // 14.
  base_a = 0xFF;
  base_b = 0xFF;
  if (!is_8822e() || channel <= 14) return;
  uint8_t decoded[kTxPowerDecode];
  const uint8_t* map = efuse_map.data();
  if (!efuse_cached) {
    read_efuse_logical_map(decoded, sizeof decoded);
    map = decoded;
  }
  const uint8_t g = group_5g(channel);
  // Channel 149 is group 10, so its bases are bytes 0x2C and 0x56; one diff byte per path serves
  // all groups.
  base_a = with_diff(map[kBase5gA + g], map[kDiff5gA]);
  base_b = with_diff(map[kBase5gB + g], map[kDiff5gB]);
  logger->info("Jaguar3(8822e): efuse 5G ch{} grp{} ref A=0x{:x} B=0x{:x}", channel, g, base_a,
               base_b);
}

}  // namespace jaguar3
