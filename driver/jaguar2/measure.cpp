/*
 * Takes one-off readings from the chip: a noise floor from baseband samples, repeated efuse map
 * reads compared with the first, and a copy of packet buffer memory through a debug window. The
 * other functions only repack values into the form their callers need: LA register sets, energy
 * counters, boot flags and a tick shift for the channel width. The functions keep no state between
 * calls and do not depend on each other's order. The packet buffer read moves a shared window
 * register and puts it back before it returns or throws.
 */
#include "driver/jaguar2/measure.h"

#include "driver/radio_records.h"

#include <array>
#include <cstring>
#include <vector>

namespace jaguar2 {

namespace {

constexpr int kNoiseSamples = 48;
constexpr int kNoiseFloorLowest = -105;
constexpr int kNoiseFloorHighest = -70;

constexpr uint16_t kEfuseMapBytes = 512;
constexpr uint16_t kEfuseChipId = 0x8129;

constexpr uint16_t kPktBufDbgCtrl = 0x0140;
constexpr uint32_t kWindowBase = 0x8000;
constexpr uint32_t kWindowBytes = 4096;
constexpr uint64_t kReadMaxBytes = 16u << 20;

// The 16 bytes of a register set as the driver core lays LaRegs out, read
// as the little-endian fields they are.
quarnell::LaRegs la_regs_of(const std::array<uint8_t, 16>& b) {
  auto u32 = [&](size_t i) {
    return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
  };
  quarnell::LaRegs r;
  // Any non-zero byte counts as true. Bytes 1 to 3 are skipped, as the 32-bit fields start at byte
  // 4.
  r.jaguar3 = b[0] != 0;
  r.buf_start = u32(4);
  r.buf_end = u32(8);
  r.dbg_port_regs = b[12] != 0;
  r.clock_bit = b[13] != 0;
  r.full_buffer_option = b[14] != 0;
  r.trig_unit_pos = b[15];
  return r;
}

}  // namespace

int ccx_tick_shift(int width) {
  // The shift is the power of two by which the width lies below 20 MHz: 1 for 10 MHz, 2 for 5 MHz.
  // Other widths give 0.
  switch (width) {
    case CHANNEL_WIDTH_10:
      return 1;
    case CHANNEL_WIDTH_5:
      return 2;
    default:
      return 0;
  }
}

quarnell::LaRegs la_regs(ChipVariant variant, uint8_t cut) {
  if (variant == ChipVariant::kRtl8821c) {
    // Bytes 4-7 read as 0x8000 and bytes 8-11 as 0x10000, the start and end of the buffer.
    std::array<uint8_t, 16> b{0, 0, 0, 0, 0x00, 0x80, 0, 0, 0, 0, 0x01, 0, 0x01, 0x01, 0x01, 0x12};
    // Byte 13 is clock_bit, which cut 0 of this chip does not get.
    if (cut == 0) b[13] = 0;
    return la_regs_of(b);
  }
  // Here the buffer runs from 0x20000 to 0x40000.
  return la_regs_of({0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x04, 0, 0x01, 0, 0, 0x12});
}

RxEnergy energy_from_dig(const DigRecord& dig) {
  RxEnergy e;
  e.counters_valid = dig.counters_valid;
  e.false_alarms = dig.total_false_alarms;
  e.cck_false_alarms = dig.cck_false_alarms;
  e.ofdm_cca = dig.ofdm_cca;
  e.cck_cca = dig.cck_cca;
  e.igi_valid = dig.igi_valid;
  e.igi = dig.igi;
  return e;
}

NoiseFloor probe_noise_floor(RtlAdapter& adapter, bool two_paths) {
  auto* t = adapter.transport.get();
  int sum_a = 0, sum_b = 0, count_a = 0, count_b = 0;
  for (int i = 0; i < kNoiseSamples; ++i) {
    adapter.phy_set_bb_reg(0x09E4, 1u << 30, 1);
    // The read belongs between setting and clearing bit 30. One word carries both paths, path A in
    // the low byte and path B in the next.
    const uint32_t v = t->read32(0x0FF0);
    adapter.phy_set_bb_reg(0x09E4, 1u << 30, 0);
    // Samples whose low seven bits are 0 are left out of both sum and count.
    if ((v & 0x7F) != 0) {
      // The byte is signed and counts half units: 0xF0 is -16 and adds -8.
      sum_a += int8_t(v & 0xFF) >> 1;
      ++count_a;
    }
    if (two_paths && ((v >> 8) & 0x7F) != 0) {
      sum_b += int8_t((v >> 8) & 0xFF) >> 1;
      ++count_b;
    }
  }
  NoiseFloor nf;
  // Each path in use needs at least three samples, which also keeps the divisions below away from
  // 0. The record goes back as constructed.
  if (count_a <= 2 || (two_paths && count_b <= 2)) return nf;
  // A register value of 32 with an average of -20 gives 32 - 20 - 110 = -98.
  const int floor_a = int(t->read32(0x0C50) & 0x7F) + sum_a / count_a - 110;
  if (two_paths) {
    const int floor_b = int(t->read32(0x0E50) & 0x7F) + sum_b / count_b - 110;
    nf.floor_dbm = (floor_a + floor_b) / 2;
  } else {
    nf.floor_dbm = floor_a;
  }
  // A result outside -105 to -70 is still stored, but marked invalid.
  nf.valid = nf.floor_dbm >= kNoiseFloorLowest && nf.floor_dbm <= kNoiseFloorHighest;
  return nf;
}

EfuseStability probe_efuse_stability(HalJaguar2& hal, Logger& logger, int reads) {
  EfuseStability s;
  if (reads > 0) {
    s.valid = true;
    s.map_size = kEfuseMapBytes;
    std::vector<uint8_t> reference(kEfuseMapBytes), map(kEfuseMapBytes);
    for (int i = 0; i < reads; ++i) {
      // The first read is the reference; later ones share the second buffer and are compared with
      // it.
      uint8_t* into = i == 0 ? reference.data() : map.data();
      hal.read_efuse_logical_map(into, kEfuseMapBytes, false);
      ++s.reads;
      const uint16_t id = uint16_t(into[0] | into[1] << 8);
      if (id != kEfuseChipId) {
        ++s.wrong_id;
        s.last_id = id;
      } else if (s.wrong_id == 0) {
        // Once a wrong id has been seen, later correct ones no longer replace it, so last_id shows
        // the most recent wrong value.
        s.last_id = id;
      }
      if (i == 0) continue;
      for (uint16_t at = 0; at < kEfuseMapBytes; ++at) {
        if (map[at] == reference[at]) continue;
        if (s.mismatched == 0) s.first_diff_offset = at;
        ++s.mismatched;
        // Stops at the first difference, so mismatched counts reads, not bytes, and
        // first_diff_offset belongs to the first read that differed.
        break;
      }
    }
  }
  logger.info("efuse-stability: reads={} mismatched={} invalid_id={} id=0x{:04x}", s.reads, s.mismatched,
              s.wrong_id, s.last_id);
  return s;
}

bool read_packet_buffer(RtlAdapter& adapter, Logger& logger, int kind, uint32_t offset, uint8_t* out,
                        size_t length) {
  uint32_t page_base = 0;
  uint64_t reach = 0;  // one past the last byte the window can show
  if (kind == 0) {
    page_base = 0x780;
    // Both limits end at page 0xFFF (0x780 + 0x880 and 0x650 + 0x9B0 are each 0x1000), so a page
    // number never reaches the four upper bits kept from the register.
    reach = 0x880000;
  } else if (kind == 1) {
    page_base = 0x650;
    reach = 0x9B0000;
  } else {
    return false;
  }
  // 64-bit sums: an offset near the top of its range may not wrap past the
  // check.
  const uint64_t len = length;
  if (offset % 4 != 0 || len % 4 != 0 || len > kReadMaxBytes) return false;
  if (len != 0 && uint64_t(offset) + len > reach) return false;
  // An empty read succeeds without touching the chip, even with a null out.
  if (len == 0) return true;
  if (out == nullptr) return false;

  auto* t = adapter.transport.get();
  const uint16_t saved = t->read16(kPktBufDbgCtrl);
  const uint16_t kept = saved & 0xF000;
  // For kind 0, offset 0x1010 gives page 0x781 and address 0x8010.
  uint32_t page = page_base + offset / kWindowBytes;
  uint32_t address = kWindowBase + offset % kWindowBytes;
  auto restore = [&] {
    if (!adapter.rtw_write<uint16_t>(kPktBufDbgCtrl, saved)) {
      logger.warn(
          "Jaguar2 ReadPacketBuffer: restoring REG_PKTBUF_DBG_CTRL (0x0140 = 0x{:04x}) failed - the "
          "debug window is left pointing elsewhere",
          saved);
    }
  };
  bool ok = false;
  try {
    ok = adapter.rtw_write<uint16_t>(kPktBufDbgCtrl, uint16_t(kept | page));
    for (size_t done = 0; ok && done < length; done += 4) {
      // The window shows one 4096-byte page; past its end the next page is selected and the
      // address starts over.
      if (address >= kWindowBase + kWindowBytes) {
        ++page;
        address = kWindowBase;
        ok = adapter.rtw_write<uint16_t>(kPktBufDbgCtrl, uint16_t(kept | page));
        if (!ok) break;
      }
      const uint32_t word = t->read32(uint16_t(address));
      // Bytes are stored lowest first by shifting, so the result does not depend on the host's
      // byte order.
      out[done] = uint8_t(word);
      out[done + 1] = uint8_t(word >> 8);
      out[done + 2] = uint8_t(word >> 16);
      out[done + 3] = uint8_t(word >> 24);
      address += 4;
    }
  } catch (...) {
    // The window goes back before the failure reaches the caller.
    try {
      restore();
    } catch (...) {
    }
    throw;
  }
  restore();
  // False means a page could not be selected, and out may then be partly filled. A failed restore
  // only logs a warning.
  return ok;
}

int fw_boot_status(const FwBootStatus& boot) {
  // One byte per flag, started lowest and ready highest; all four set give 0x01010101.
  const uint32_t v = uint32_t(boot.started ? 1 : 0) | uint32_t(boot.started_too ? 1 : 0) << 8 |
                     uint32_t(boot.checksums_verified ? 1 : 0) << 16 | uint32_t(boot.ready ? 1 : 0) << 24;
  return int(v);
}

}  // namespace jaguar2
