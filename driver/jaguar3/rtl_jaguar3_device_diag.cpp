// Test signals and diagnostics of the Jaguar3 radio: the CW tone, the
// continuous modulated transmission, the crystal trim, the efuse
// stability probe, the logic analyser, the thermal reading, packet-buffer
// reads and the register dumps.

#include "driver/clock.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace {

// Runs test transmissions and diagnostic reads directly on the chip's registers, with the device
// mutex held through each register sequence. The two test signals work in pairs: the start keeps a
// few original register values in shared state and sets an active flag, while the stop does
// nothing without that flag and writes the kept values back. The thermal reading consults the
// tone's flag and gives an empty result while the tone runs. The other operations need no order
// among themselves.
constexpr uint16_t kPktBufDbgCtrl = 0x0140;

}  // namespace

SelectedChannel RtlJaguar3Device::GetSelectedChannel() { return channel; }

void RtlJaguar3Device::StartCwTone(uint8_t gain) {
  std::lock_guard lock(device_mutex);
  // A repeated start ends here, because a second pass would read the tone's own RF value and store
  // it over cw.saved_rf0, leaving StopCwTone without the original. A new gain therefore needs a
  // stop first.
  if (cw.active) return;
  auto bb = [this](uint16_t a, uint32_t m, uint32_t v) { adapter.phy_set_bb_reg(a, m, v); };
  const uint8_t ch = channel.channel;
  if (ch <= 14) {
    bb(0x1A9C, 0x00100000, 0);
    bb(0x1A14, 0x300, 3);
  }
  bb(0x1D58, 0xFF8, 0x1FF);
  bb(0x1D08, 0x1, 1);
  // The field passes through 0 before it takes 4, so the 4 arrives as a change even if the field
  // already held it.
  bb(0x1E70, 0xF, 0);
  bb(0x1E70, 0xF, 4);
  bb(0x1C3C, 0x1, 1);
  bb(0x1A00, 0x3, 0);
  bb(0x1A00, 0x8, 1);
  bb(0x1CA4, 0x7, 1);
  const uint32_t rf0 = adapter.transport->read32(0x3C00);
  cw.saved_rf0 = rf0 & 0xFFFFF;
  // Bits 5 to 15 of the value just read stay, the low five bits take the gain, and 0x20000 is
  // added: 0x33E7F with gain 10 becomes 0x3E60 | 0x0A | 0x20000 = 0x23E6A. A gain above 31 wraps,
  // so 33 acts as 1.
  adapter.rtw_write<uint32_t>(0x1808, (rf0 & 0xFFE0) | (gain & 0x1F) | 0x20000);
  bb(0x3D60, 0x2, 1);
  cw.active = true;
  logger->info("CW single-tone armed @ ch{} gain={} ({})", ch, gain & 0x1F,
               variant == jaguar3::ChipVariant::kRtl8822e ? "8822e" : "8822c");
}

void RtlJaguar3Device::StopCwTone() {
  std::lock_guard lock(device_mutex);
  if (!cw.active) return;
  auto bb = [this](uint16_t a, uint32_t m, uint32_t v) { adapter.phy_set_bb_reg(a, m, v); };
  bb(0x3D60, 0x2, 0);
  adapter.rtw_write<uint32_t>(0x1808, cw.saved_rf0);
  bb(0x1CA4, 0x7, 0);
  // Pushes out any queued writes first, so that the 10 ms count from the point where the tone is
  // really off. The test fields below are cleared only after that pause.
  adapter.transport->flush_writes();
  quarnell::clock().sleep_for(std::chrono::milliseconds(10));
  bb(0x1D0C, 0x10000, 0);
  bb(0x1D0C, 0x10000, 1);
  bb(0x1E70, 0xF, 0);
  bb(0x1D08, 0x1, 0);
  bb(0x1D58, 0xFF8, 0);
  if (channel.channel <= 14) {
    bb(0x1A9C, 0x00100000, 1);
    bb(0x1A14, 0x300, 0);
  }
  cw.active = false;
  logger->info("CW single-tone stopped — chip restored");
}

void RtlJaguar3Device::StartContinuousTx(const quarnell::TxMode& mode) {
  // Called before the early return, so a call made while the transmission is already running still
  // changes the TX mode, though it re-arms nothing.
  SetTxMode(mode);
  std::lock_guard lock(device_mutex);
  if (ctx.active) return;
  auto& t = *adapter.transport;
  auto bb = [this](uint16_t a, uint32_t m, uint32_t v) { adapter.phy_set_bb_reg(a, m, v); };
  // The whole byte is kept before 0xFF replaces it. StopContinuousTx writes this value back
  // instead of 0, so bits that were set before the test survive it.
  ctx.saved_522 = t.read8(0x0522);
  adapter.rtw_write<uint8_t>(0x0522, 0xFF);
  bb(0x1D58, 0xFF8, 0x1FF);
  // phy_set_bb_reg takes its value relative to the lowest bit of the mask, so the top four bits
  // are kept shifted down and can be passed back under the same mask. A register of 0x81000000 is
  // kept as 8.
  ctx.saved_1a04 = uint8_t(t.read32(0x1A04) >> 28);
  bb(0x1A14, 0x300, 3);
  bb(0x1A04, 0xF0000000, 0);
  bb(0x1C3C, 0x1, 1);
  bb(0x1A00, 0x3, 0);
  bb(0x1A00, 0x8, 1);
  bb(0x1CA4, 0x7, 1);
  bb(0x1EB4, 0xFFFFF, 1);
  bb(0x0908, 0xFFFFFF, 0x027D0B);
  bb(0x0A58, 0x3F8000, 4);
  bb(0x0900, 0x2, 0);
  bb(0x0900, 0xFF000000, 0);
  bb(0x1AE0, 0x7000, 0);
  bb(0x0900, 0x1, 0);
  bb(0x0900, 0x4, 0);
  bb(0x09B8, 0xFFFF0000, 2000);
  bb(0x1D08, 0x1, 1);
  bb(0x1E70, 0xF, 0);
  bb(0x1E70, 0xF, 4);
  ctx.active = true;
  logger->info(
      "Modulated continuous TX armed @ ch{} (Jaguar3 PMAC 6M HW 100%%-duty carrier; idle-hold, "
      "StopContinuousTx to end)",
      channel.channel);
}

void RtlJaguar3Device::StopContinuousTx() {
  std::lock_guard lock(device_mutex);
  if (!ctx.active) return;
  auto bb = [this](uint16_t a, uint32_t m, uint32_t v) { adapter.phy_set_bb_reg(a, m, v); };
  bb(0x1CA4, 0x7, 0);
  adapter.transport->flush_writes();
  quarnell::clock().sleep_for(std::chrono::milliseconds(10));
  bb(0x1D0C, 0x10000, 0);
  bb(0x1D0C, 0x10000, 1);
  bb(0x1E70, 0xF, 0);
  bb(0x1D08, 0x1, 0);
  adapter.rtw_write<uint8_t>(0x0522, ctx.saved_522);
  bb(0x1D58, 0xFF8, 0);
  bb(0x1A14, 0x300, 0);
  bb(0x1A04, 0xF0000000, ctx.saved_1a04);
  ctx.active = false;
  logger->info("Modulated continuous TX stopped — chip restored");
}

int RtlJaguar3Device::SetXtalCap(int v) {
  // A negative argument selects the default of 32; other values keep their low seven bits, so 200
  // becomes 72. The return value tells the caller which one was used.
  const int cap = v < 0 ? 32 : v & 0x7F;
  {
    std::lock_guard lock(device_mutex);
    // Multiplying by 0x81 puts the same seven bits into both halves of the 14-bit field: 32 * 0x81
    // = 0x1020, which is 32 in bits 0 to 6 and again in bits 7 to 13.
    adapter.phy_set_bb_reg(0x1040, 0x00FFFC00, uint32_t(cap) * 0x81);
    xtal_cap = cap;
  }
  logger->info("Jaguar3: crystal-cap set to 0x{:02x}{}", cap, v < 0 ? " (default)" : "");
  return cap;
}

int RtlJaguar3Device::GetXtalCap() { return xtal_cap; }

// Reads the map up to n times and compares each later read with the first one, which is the
// reference whether or not it was itself correct. A failed read ends the loop, and the counts
// gathered so far are still reported; only a failure on the first read gives an empty result.
EfuseStability RtlJaguar3Device::ProbeEfuseStability(int n) {
  if (!up || n < 1) return {};
  std::lock_guard lock(device_mutex);
  std::array<uint8_t, 256> ref{};
  std::array<uint8_t, 256> cur{};
  int reads = 0, mismatched = 0, invalid = 0;
  uint16_t last = 0;
  uint16_t first_diff = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    uint8_t* buf = i == 0 ? ref.data() : cur.data();
    if (!hal.probe_efuse_map(buf, 256)) break;
    ++reads;
    last = uint16_t(buf[0] | buf[1] << 8);
    if (last != 0x8129) ++invalid;
    if (i > 0 && std::memcmp(ref.data(), cur.data(), 256) != 0) {
      ++mismatched;
      // Only the first mismatching read sets the offset, and 0xFFFF stays when none differs. The
      // search needs no bound because memcmp has just proved that a differing byte exists.
      if (first_diff == 0xFFFF) {
        size_t k = 0;
        while (ref[k] == cur[k]) ++k;
        first_diff = uint16_t(k);
      }
    }
  }
  if (reads == 0) return {};
  logger->info("efuse-stability: reads={} mismatched={} invalid_id={} id=0x{:04x}", reads, mismatched,
               invalid, last);
  return EfuseStability{true, reads, mismatched, invalid, last, 256, first_diff};
}

quarnell::LaResult RtlJaguar3Device::la_capture(const quarnell::LaParams& params) {
  std::lock_guard lock(device_mutex);
  // Built on first use and kept for later captures. The device mutex stays held for the whole run,
  // so other device operations wait until the capture ends.
  if (!la) la = std::make_unique<quarnell::LaCapture>(adapter, logger, jaguar3::kLaRegs);
  return la->run(params);
}

ThermalStatus RtlJaguar3Device::GetThermalStatus() {
  if (!up || cw.active) return {};
  std::lock_guard lock(device_mutex);
  ThermalStatus st;
  if (!hal.rfk) return st;
  uint8_t thermal = 0, base = 0xFF;
  const bool ok = hal.rfk->read_thermal(thermal, base);
  st.current = thermal;
  st.baseline = base;
  // A baseline of 0xFF counts as absent, so the delta stays 0, while current and baseline are
  // still filled in. With 30 against a baseline of 32 the delta is -2, which is why both are
  // widened to signed before subtracting.
  st.valid = ok && base != 0xFF;
  st.delta = st.valid ? int32_t(thermal) - int32_t(base) : 0;
  return st;
}

bool RtlJaguar3Device::ReadPacketBuffer(int kind, uint32_t offset, uint8_t* out, size_t length) {
  if (offset % 4 != 0 || length % 4 != 0) return false;
  uint32_t first_page = 0;
  uint64_t highest = 0;
  if (kind == 0) {
    first_page = 0x780;
    // The limit keeps the page number within the 12 bits that the loop writes: 0x780 + 0x87F =
    // 0xFFF. For the other kind, 0x650 + 0x9AF gives the same last page.
    highest = 0x87FFFF;
  } else if (kind == 1) {
    first_page = 0x650;
    highest = 0x9AFFFF;
  } else {
    return false;
  }
  if (length == 0) return true;
  // The sum is formed in 64 bits so that a large offset cannot wrap past the range check. An empty
  // request has already succeeded above, even with a null buffer.
  if (length > (16u << 20) || !out || uint64_t(offset) + length - 1 > highest) return false;

  std::lock_guard lock(device_mutex);
  auto& t = *adapter.transport;
  const uint16_t saved = t.read16(kPktBufDbgCtrl);
  bool ok = true;
  // Exceptions from the restoring write are swallowed here, so that the one being rethrown below
  // is not replaced. A failed restore is only logged and does not change the result.
  auto restore = [&] {
    bool restored = false;
    try {
      restored = adapter.rtw_write<uint16_t>(kPktBufDbgCtrl, saved);
    } catch (const std::exception&) {
      restored = false;
    }
    if (!restored) {
      logger->warn(
          "Jaguar3 ReadPacketBuffer: restoring REG_PKTBUF_DBG_CTRL (0x0140 = 0x{:04x}) failed - the "
          "debug window is left pointing elsewhere",
          saved);
    }
  };
  try {
    uint32_t page = first_page + offset / 4096;
    uint32_t window = 0x8000 | (offset & 0xFFF);
    size_t done = 0;
    while (done < length) {
      // Each pass selects one 4 KiB page and reads it through the window at 0x8000 to 0x8FFF,
      // keeping the register's top four bits. For kind 0, offset 0x1FF8 and 16 bytes, page 0x781
      // supplies the words at 0x8FF8 and 0x8FFC, then page 0x782 supplies those at 0x8000 and
      // 0x8004. If selecting a page fails, the bytes already copied stay in out.
      if (!adapter.rtw_write<uint16_t>(kPktBufDbgCtrl, uint16_t((saved & 0xF000) | (page & 0x0FFF)))) {
        ok = false;
        break;
      }
      for (; done < length && window <= 0x8FFC; window += 4, done += 4) {
        const uint32_t w = t.read32(uint16_t(window));
        out[done] = uint8_t(w);
        out[done + 1] = uint8_t(w >> 8);
        out[done + 2] = uint8_t(w >> 16);
        out[done + 3] = uint8_t(w >> 24);
      }
      ++page;
      window = 0x8000;
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return ok;
}

bool RtlJaguar3Device::DumpMacRegisters() {
  std::lock_guard lock(device_mutex);
  auto& t = *adapter.transport;
  logger->info("======= MAC REG =======");
  for (uint32_t base : {0x0000u, 0x1000u}) {
    for (uint32_t at = base; at < base + 0x800; at += 16) {
      uint32_t v[4];
      for (int i = 0; i < 4; ++i) v[i] = t.read32(uint16_t(at + 4 * i));
      char line[96];
      std::snprintf(line, sizeof line, "0x%04x 0x%08x  0x%08x  0x%08x  0x%08x ", at, v[0], v[1], v[2],
                    v[3]);
      logger->info("{}", line);
    }
  }
  return true;
}

uint32_t RtlJaguar3Device::GetTxDmaStatus() {
  std::lock_guard lock(device_mutex);
  return adapter.transport->read32(0x0210);
}

void RtlJaguar3Device::DumpChipState() {
  std::lock_guard lock(device_mutex);
  radio_mgmt.DumpCanary();
  static constexpr uint16_t kRegs[17] = {0x0100, 0x0204, 0x0208, 0x020C, 0x0210, 0x022C,
                                         0x0230, 0x0234, 0x0238, 0x0240, 0x0284, 0x0288,
                                         0x0420, 0x0424, 0x0454, 0x0550, 0x0554};
  uint32_t v[17];
  // All values are collected before anything is logged, which keeps the snapshot close together in
  // time. The reads happen even when the log level suppresses the output.
  for (int i = 0; i < 17; ++i) v[i] = adapter.transport->read32(kRegs[i]);
  if (logger->level > 2) return;
  for (int i = 0; i < 17; ++i) logger->info("j3 chipstate raw: MAC 0x{:03x} = 0x{:08X}", kRegs[i], v[i]);
  // These names depend on the order of kRegs, so a register inserted in the table shifts each
  // index after it.
  const uint32_t cr = v[0], fifo2 = v[1], llt = v[2], chk = v[3], txdma = v[4], rqpn = v[5];
  const uint32_t hq = v[6], lq = v[7], nq = v[8], pub = v[9], rxnum = v[10], rxdma = v[11];
  const uint32_t txq = v[12], bdny = v[13], bdny1 = v[14], bcn = v[15], itv = v[16];
  logger->info(
      "j3 chipstate: CR=0x{:08x} (net_type={}) TXQ_CTRL=0x{:08x} (EN_BCNQ_DL={}) BCN_CTRL=0x{:02x} "
      "(EN_BCN={} DIS_TSF_UDT={}) bcn_interval={} TU",
      cr, (cr >> 16) & 3, txq, (txq >> 22) & 1, bcn & 0xFF, (bcn >> 3) & 1, (bcn >> 4) & 1, itv & 0xFFFF);
  logger->info("j3 chipstate: FIFOPAGE_CTRL_2=0x{:04x} bcn_valid={} TXDMA_STATUS=0x{:08x}", fifo2 & 0xFFFF,
               (fifo2 >> 15) & 1, txdma);
  logger->info(
      "j3 chipstate: RXDMA_STATUS=0x{:08x} (RXPKT_OVF={} RX_SFF_OVF={} C2H_PKT_OVF={}) RXPKT_NUM=0x{:08x}",
      rxdma, rxdma & 1, (rxdma >> 2) & 1, (rxdma >> 7) & 1, rxnum);
  logger->info(
      "j3 chipstate: BCNQ_BDNY=0x{:04x} BCNQ_BDNY2(0x206)=0x{:04x} BCNQ1_BDNY=0x{:04x} AUTO_LLT=0x{:08x} "
      "TXDMA_OFFSET_CHK=0x{:04x} RQPN_CTRL_2=0x{:08x}",
      bdny & 0xFFFF, fifo2 >> 16, bdny1 >> 16, llt, chk & 0xFFFF, rqpn);
  logger->info("j3 chipstate: pages configured/AVAILABLE - HQ {}/{} LQ {}/{} NQ {}/{} PUB {}/{}", hq & 0xFFF,
               (hq >> 16) & 0xFFF, lq & 0xFFF, (lq >> 16) & 0xFFF, nq & 0xFFF, (nq >> 16) & 0xFFF,
               pub & 0xFFF, (pub >> 16) & 0xFFF);
}

bool RtlJaguar3Device::GetPermanentMacAddress(uint8_t* out) {
  std::lock_guard lock(device_mutex);
  try {
    return hal.perm_mac(out);
  } catch (const std::exception& ex) {
    logger->warn("GetPermanentMacAddress: efuse walk failed ({})", ex.what());
    return false;
  }
}

int RtlJaguar3Device::GetFwBootStatus() { return int(hal.fw.boot_status_word()); }
