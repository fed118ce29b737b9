// MAC features of the Jaguar3 radio: port 0 (ACK responder, station
// identity, hardware beacon), the A-MPDU mode, the TSF and the beacon's
// timing controls.
//
// Port 0 has one owner at a time: the ACK responder only while no station
// identity is armed, a station identity only after bring-up and while no
// beacon (nor a beacon's hardware state) is left, a beacon only while no
// station identity is armed.

#include "driver/clock.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/station.h"
#include "driver/tx_agg.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

// Controls what port 0 of the MAC does and when its beacons go out, with the device mutex guarding
// both registers and bookkeeping. A beacon is first downloaded as a frame, then armed through the
// port registers, and only then recorded as running; the timing operations need that record. The
// recorded interval says whether a beacon is in service, while a separate hardware flag remembers
// a disable that still has to succeed. Timing changes share a stored offset, which tells where
// beacon times fall relative to the TSF.
constexpr int64_t kTu = 1024;

int saturate_int(int64_t v) { return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

int64_t mod_pos(int64_t a, int64_t c) {
  // The remainder takes the sign of the dividend in C++, so a negative one is lifted into 0 to c -
  // 1: -300 with c = 102400 gives 102100. c must be positive.
  const int64_t r = a % c;
  return r < 0 ? r + c : r;
}

// A radiotap header in front of a beacon frame: its length when it is not
// beyond the frame, else nothing to skip.
size_t radiotap_skip(const uint8_t* frame, size_t length) {
  if (!frame || length < 4) return 0;
  // Bytes 2 and 3 hold the header length, low byte first. A bare beacon with zero in its duration
  // field therefore yields 0 and is sent from its first byte.
  const size_t r = size_t(frame[2]) | size_t(frame[3]) << 8;
  return r <= length ? r : 0;
}

void sleep_us(int64_t us) {
  if (us > 0) quarnell::clock().sleep_for(std::chrono::microseconds(us));
}

// Puts port 0 back to no link (the responder off); true when the chip reads
// back that state. A failed transfer counts as not latched.
bool port0_to_no_link(RtlAdapter& adapter) {
  try {
    auto& t = *adapter.transport;
    const uint8_t v = t.read8(0x0102);
    adapter.rtw_write<uint8_t>(0x0102, uint8_t(v & ~3));
    return (t.read8(0x0102) & 3) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool RtlJaguar3Device::SetAckResponder(quarnell::MacAddr mac) {
  if (mac[0] & 1) {
    logger->error("{}: ACK responder needs a UNICAST MAC (I/G set in {:02x}) — not armed", "Jaguar3",
                  mac[0]);
    return false;
  }
  std::lock_guard lock(device_mutex);
  if (station.armed()) {
    logger->error("Jaguar3: ACK responder refused: a station identity owns port 0 (ClearStationIdentity first)");
    return false;
  }
  if (quarnell::ack::enable(adapter, mac.data())) {
    logger->info("Jaguar3: hardware ACK responder armed for {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
                 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return true;
  }
  // A failed enable may have left the port partly set, so it is put back to no link and read back.
  // The result is false either way; only the log tells whether the port state is known.
  const bool latched = port0_to_no_link(adapter);
  if (latched) {
    logger->error("Jaguar3: ACK responder arm register write failed");
  } else {
    logger->error("Jaguar3: ACK responder arm failed and rollback did not latch; hardware state is unknown");
  }
  return false;
}

void RtlJaguar3Device::ClearAckResponder() {
  std::lock_guard lock(device_mutex);
  if (station.armed()) {
    logger->error(
        "Jaguar3: ACK responder clear refused: port 0 belongs to a station identity "
        "(ClearStationIdentity instead)");
    return;
  }
  const bool latched = port0_to_no_link(adapter);
  if (latched) {
    logger->info("Jaguar3: hardware ACK responder disarmed (net_type=NoLink)");
  } else {
    logger->error("Jaguar3: ACK responder disarm did not latch");
  }
}

bool RtlJaguar3Device::SetStationIdentity(quarnell::MacAddr own, quarnell::MacAddr bssid) {
  std::lock_guard lock(device_mutex);
  if (!ready) {
    logger->error("Jaguar3: station identity refused until bring-up (Init/InitWrite) has finished");
    return false;
  }
  if (beacon.interval_tu > 0) {
    logger->error("Jaguar3: station identity refused: the beacon owns port 0 (StopBeacon first)");
    return false;
  }
  // The interval alone is not enough: after a refused disable it is already 0 while the chip may
  // still be beaconing. This flag keeps the identity off the port until StopBeacon succeeds.
  if (beacon.hw_set) {
    logger->error(
        "Jaguar3: station identity refused: a beacon's hardware state is still set (StopBeacon first)");
    return false;
  }
  return station.arm(adapter, own, bssid, std::optional<int>(config.tx.retry_limit), logger, "Jaguar3");
}

bool RtlJaguar3Device::ClearStationIdentity() {
  std::lock_guard lock(device_mutex);
  return station.clear(adapter, logger, "Jaguar3");
}

bool RtlJaguar3Device::SetAmpduMode(quarnell::AmpduMode m) {
  {
    std::lock_guard lock(device_mutex);
    // Enabling with max_time 0 leaves the register as it is, while disabling writes 0x70 whatever
    // max_time says.
    if (m.enabled && m.max_time != 0) {
      adapter.rtw_write<uint8_t>(0x0455, m.max_time);
    } else if (!m.enabled) {
      adapter.rtw_write<uint8_t>(0x0455, 0x70);
    }
  }
  {
    // The second lock is taken after the first is released, never inside it, so GetAmpduMode does
    // not wait for a register transfer. The mode becomes visible only after the register write.
    std::lock_guard lock(ampdu_mutex);
    ampdu_mode = m;
  }
  if (m.enabled) {
    logger->info("Jaguar3: A-MPDU mode ON (tid={} max={} density={} {} max_time=0x{:02x})", m.tid,
                 m.max, m.density, m.no_ack ? "no-ack" : "ack", m.max_time);
  } else {
    logger->info("Jaguar3: A-MPDU mode OFF (pacing restored)");
  }
  return true;
}

void RtlJaguar3Device::ClearAmpduMode() {
  // Going through SetAmpduMode both resets the register and replaces the stored mode, so
  // GetAmpduMode reports these values afterwards.
  SetAmpduMode(quarnell::AmpduMode{false, 0, 16, 7, true, 0x20, true});
}

quarnell::AmpduMode RtlJaguar3Device::GetAmpduMode() {
  std::lock_guard lock(ampdu_mutex);
  return ampdu_mode;
}

uint64_t RtlJaguar3Device::read_tsf_locked(bool reread) {
  auto& t = *adapter.transport;
  uint32_t high = t.read32(0x0564);
  uint32_t low = t.read32(0x0560);
  // The halves are separate reads, so the low one can wrap between them. If high was read as 0 and
  // low as 5 just after the wrap, the result would be 5 instead of 2^32 + 5; a changed high half
  // exposes this and both are read again.
  if (reread) {
    const uint32_t again = t.read32(0x0564);
    if (again != high) {
      high = t.read32(0x0564);
      low = t.read32(0x0560);
    }
  }
  return uint64_t(high) << 32 | low;
}

bool RtlJaguar3Device::write_tsf_locked(uint64_t tsf) {
  // Both halves are written even if the first write is refused, because the results are combined
  // only afterwards.
  const bool low = adapter.rtw_write<uint32_t>(0x0560, uint32_t(tsf));
  const bool high = adapter.rtw_write<uint32_t>(0x0564, uint32_t(tsf >> 32));
  return low && high;
}

uint64_t RtlJaguar3Device::ReadTsf() {
  std::lock_guard lock(device_mutex);
  return read_tsf_locked(true);
}

bool RtlJaguar3Device::WriteTsf(uint64_t tsf) {
  std::lock_guard lock(device_mutex);
  return quarnell::write_tsftr(adapter, tsf);
}

// Clears the interval first, so the beacon no longer counts as running whatever the chip does.
// hw_set is dropped only when the disable succeeded; otherwise it stays set and lets StopBeacon
// try again. Standard exceptions end here, so StartBeacon can rethrow its own.
void RtlJaguar3Device::rollback_beacon_arm_locked(const char* reason) {
  beacon.interval_tu = 0;
  beacon.tbtt_offset_us = 0;
  bool ok = false;
  try {
    ok = disable_beacon_locked();
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    beacon.hw_set = false;
    logger->error("beacon-tbtt(J3): StartBeacon failed mid-arm ({}) - rolled back", reason);
  } else {
    logger->error(
        "beacon-tbtt(J3): StartBeacon failed mid-arm ({}) and the rollback did not land - StopBeacon "
        "will retry the disable",
        reason);
  }
}

bool RtlJaguar3Device::disable_beacon_locked() {
  auto& t = *adapter.transport;
  bool ok = adapter.rtw_write<uint8_t>(0x0550, 0x10);
  // With ok on the right of &&, this write is attempted even after a refused one, so a single
  // failure does not leave the other parts enabled.
  ok = adapter.rtw_write<uint32_t>(0x0420, t.read32(0x0420) & ~0x00400000u) && ok;
  // The link type is left alone while a station identity is armed, since clearing it would take
  // the port from its owner.
  if (!station.armed()) ok = adapter.rtw_write<uint8_t>(0x0102, uint8_t(t.read8(0x0102) & ~3)) && ok;
  return ok;
}

bool RtlJaguar3Device::StartBeacon(const uint8_t* frame, size_t length, int interval) {
  std::lock_guard lock(device_mutex);
  if (station.armed()) {
    logger->error("beacon-tbtt(J3): refused: a station identity owns port 0 (ClearStationIdentity first)");
    return false;
  }
  if (interval > 0xFFFF) {
    logger->error("beacon-tbtt(J3): refused: interval {} TU does not fit the 16-bit beacon interval register",
                  interval);
    return false;
  }
  // Zero and negative intervals fall back to 100 TU. The frame is downloaded before the port
  // registers change, so a failed download arms nothing.
  const int tu = interval < 1 ? 100 : interval;
  const size_t skip = radiotap_skip(frame, length);
  const uint8_t* body = frame ? frame + skip : nullptr;
  const size_t body_len = length - skip;
  if (!body || body_len > 0xFFFF ||
      !hal.fw.send_fw_page(hal.fw.rsvd_boundary, body, uint32_t(body_len), true)) {
    logger->error("beacon-tbtt(J3): rsvd-page beacon download failed");
    return false;
  }
  // Reading up to body[21] needs a full 24-byte 802.11 header. Its transmitter address starts at
  // byte 10 and its BSSID at byte 16, and each is written as four bytes plus two; a shorter body
  // leaves the address registers unchanged.
  if (body_len > 23) {
    auto le32 = [](const uint8_t* p) {
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    adapter.rtw_write<uint32_t>(0x0610, le32(body + 10));
    adapter.rtw_write<uint16_t>(0x0614, uint16_t(body[14] | body[15] << 8));
    adapter.rtw_write<uint32_t>(0x0618, le32(body + 16));
    adapter.rtw_write<uint16_t>(0x061C, uint16_t(body[20] | body[21] << 8));
  }
  // Set before the first arming write, so that a failure halfway through still leaves StopBeacon
  // something to undo.
  beacon.hw_set = true;
  try {
    auto& t = *adapter.transport;
    // The chain stops at the first refused write. Link type and interval come before 0x0550, so
    // beaconing is not switched on with a stale interval.
    const bool ok = adapter.rtw_write<uint8_t>(0x0102, uint8_t(t.read8(0x0102) | 3)) &&
                    adapter.rtw_write<uint16_t>(0x0554, uint16_t(tu)) &&
                    adapter.rtw_write<uint8_t>(0x0550, 0x18) &&
                    adapter.rtw_write<uint32_t>(0x0420, t.read32(0x0420) | 0x00400000);
    if (!ok) {
      rollback_beacon_arm_locked("a register write was refused");
      return false;
    }
    hal.send_h2c_raw(0x690C0100, 0);
    logger->info(
        "beacon-tbtt(J3): beacon loaded, net_type->AP, BCN_CTRL=0x18, EN_BCNQ_DL set + H2C "
        "RSVD_PAGE (TXQ 0x{:08x}, interval {} TU)",
        t.read32(0x0420), tu);
  } catch (...) {
    rollback_beacon_arm_locked("a register access or the H2C threw");
    throw;
  }
  beacon.interval_tu = tu;
  beacon.tbtt_offset_us = 0;
  return true;
}

bool RtlJaguar3Device::UpdateBeaconPayload(const uint8_t* frame, size_t length) {
  std::lock_guard lock(device_mutex);
  // Only the downloaded frame is replaced. The interval, the addresses and the timing offset stay
  // as StartBeacon set them.
  if (beacon.interval_tu <= 0) {
    logger->error("beacon-tbtt(J3): UpdateBeaconPayload without an active beacon");
    return false;
  }
  const size_t skip = radiotap_skip(frame, length);
  const uint8_t* body = frame ? frame + skip : nullptr;
  const size_t body_len = length - skip;
  if (!body || body_len > 0xFFFF ||
      !hal.fw.send_fw_page(hal.fw.rsvd_boundary, body, uint32_t(body_len), true)) {
    logger->error("beacon-tbtt(J3): UpdateBeaconPayload rsvd-page download failed");
    return false;
  }
  return true;
}

bool RtlJaguar3Device::StopBeacon() {
  std::lock_guard lock(device_mutex);
  if (beacon.interval_tu <= 0 && !beacon.hw_set) return false;
  bool ok = false;
  try {
    ok = disable_beacon_locked();
  } catch (const std::exception&) {
    ok = false;
  }
  // The interval is cleared even if the disable failed, so payload and timing calls are refused
  // from here on, while hw_set still admits another StopBeacon.
  beacon.interval_tu = 0;
  if (ok) {
    beacon.hw_set = false;
    logger->info("beacon-tbtt(J3): stopped (EN_BCN off, EN_BCNQ_DL off, net_type->NoLink)");
    return true;
  }
  beacon.hw_set = true;
  logger->error("beacon-tbtt(J3): StopBeacon - a disable write was refused; retry StopBeacon");
  return false;
}

// Moves the beacon by running a single interval of a different length. The request is rounded to
// whole TU, so 1500 us becomes 1 TU, and anything under 512 us either way returns 0 untouched. The
// mutex is released during the waits so that other operations can run.
int RtlJaguar3Device::AdjustBeaconTiming(int u) {
  int64_t interval = 0;
  {
    std::lock_guard lock(device_mutex);
    interval = beacon.interval_tu;
  }
  if (interval <= 0) return 0;
  const int64_t uu = u;
  const int64_t n = uu >= 0 ? (uu + 512) / kTu : (uu - 512) / kTu;
  if (n == 0) return 0;
  // 0x0554 holds 16 bits: the one-shot interval stays within them, and the
  // shift follows the interval actually written.
  const int64_t j = std::min<int64_t>(interval + n >= 2 ? interval + n : 1, 0xFFFF);
  const int64_t m = j - interval;
  const int64_t c = interval * kTu;
  int64_t d = 0;
  {
    std::lock_guard lock(device_mutex);
    d = mod_pos(int64_t(read_tsf_locked(false) % uint64_t(c)) - beacon.tbtt_offset_us, c);
  }
  // Keeps the register write away from a beacon time. With c = 102400 and d = 90000 only 12400 us
  // remain, so it sleeps 17400 us and lands 5 ms past the beacon.
  if (c - d < 20000) sleep_us(c - d + 5000);
  int64_t f = 0;
  {
    std::lock_guard lock(device_mutex);
    // Measured again because the sleep and the released lock have moved the phase since d was
    // taken.
    f = mod_pos(int64_t(read_tsf_locked(false) % uint64_t(c)) - beacon.tbtt_offset_us, c);
    adapter.rtw_write<uint16_t>(0x0554, uint16_t(j));
  }
  // Waits for the next beacon time plus half of the one-shot interval, since 512 us is half a TU,
  // so the normal interval returns in the middle of it. With f = 5000 and j = 101 that is 97400 +
  // 51712 = 149112 us.
  sleep_us((c - f) + 512 * j);
  {
    std::lock_guard lock(device_mutex);
    adapter.rtw_write<uint16_t>(0x0554, uint16_t(interval));
    // Shifts add up, so the next call measures its phase from the moved beacon time. A shift of
    // -99 TU from offset 0 at 100 TU is stored as 1024.
    beacon.tbtt_offset_us = mod_pos(m * kTu + beacon.tbtt_offset_us, c);
  }
  logger->info("beacon(J3): TBTT shift {} TU ({} us) via one-shot interval {}->{}->{} TU", m, m * kTu,
               interval, j, interval);
  return saturate_int(m * kTu);
}

int RtlJaguar3Device::AdjustBeaconTimingFine(int u) {
  std::lock_guard lock(device_mutex);
  if (beacon.interval_tu < 1) return 0;
  auto& t = *adapter.transport;
  const uint64_t tsf = read_tsf_locked(false);
  const uint8_t ctrl = t.read8(0x0550);
  adapter.rtw_write<uint8_t>(0x0550, uint8_t(ctrl & ~0x08));
  // A positive u sets the timer back, so the next beacon comes later by u. A negative one works
  // through unsigned wraparound: -200 adds 200.
  write_tsf_locked(tsf - uint64_t(int64_t(u)));
  adapter.rtw_write<uint8_t>(0x0550, uint8_t(ctrl | 0x08));
  beacon.tbtt_offset_us = 0;
  logger->info("beacon(J3): fine TBTT shift {} us (TSF toggle: EN_BCN off/shift/on)", u);
  return u;
}

int RtlJaguar3Device::PinBeaconTbtt(int p) {
  std::lock_guard lock(device_mutex);
  if (beacon.interval_tu < 1) return 0;
  const int64_t c = int64_t(beacon.interval_tu) * kTu;
  const int64_t d = mod_pos(int64_t(p), c);
  auto& t = *adapter.transport;
  const uint64_t tsf = read_tsf_locked(true);
  const uint8_t ctrl = t.read8(0x0550);
  adapter.rtw_write<uint8_t>(0x0550, uint8_t(ctrl & ~0x08));
  // The beacon restarts against a timer set back by d, and the d is then added again. With c =
  // 102400, d = 30000 and TSF 1000000, the timer shows 970000 and the next multiple is 1024000,
  // which is 1054000 in restored time and leaves remainder 30000. The mutex hides the displaced
  // timer from ReadTsf.
  write_tsf_locked(tsf - uint64_t(d));
  adapter.rtw_write<uint8_t>(0x0550, uint8_t(ctrl | 0x08));
  write_tsf_locked(read_tsf_locked(true) + uint64_t(d));
  beacon.tbtt_offset_us = d;
  logger->info("beacon(J3): TBTT pinned to TSF%%interval == {} us (TSF-preserving; requested {})", d, p);
  return int(d);
}
