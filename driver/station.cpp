/*
 * Programs port 0's addresses and network type, and manages a reversible station identity on top
 * of that. The register functions switch the type to 0, write the addresses, then set the new
 * type, so the port is not active with a mixed identity. StationArm takes a snapshot before its
 * first arm, judges success by reading the registers back, and drops the snapshot once a restore
 * has verified. Until then the snapshot is what a later clear works from.
 */
#include "driver/station.h"

#include <algorithm>
#include <exception>

namespace quarnell::ack {

namespace {

constexpr uint16_t kNetType = 0x0102;
constexpr uint16_t kMacIdLow = 0x0610;
constexpr uint16_t kMacIdHigh = 0x0614;
constexpr uint16_t kBssidLow = 0x0618;
constexpr uint16_t kBssidHigh = 0x061C;

constexpr uint8_t kNetTypeMask = 0x03;
constexpr uint8_t kNetTypeStation = 2;
constexpr uint8_t kNetTypeAp = 3;

// For 02:11:22:33:44:55 this gives 0x33221102, and high_half gives 0x5544. The bytes are widened
// before shifting so that a top byte of 0x80 or more does not shift into an int's sign bit.
uint32_t low_word(const uint8_t* mac) {
  return uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 |
         uint32_t(mac[3]) << 24;
}
uint16_t high_half(const uint8_t* mac) { return uint16_t(mac[4] | mac[5] << 8); }

PortIdentity identity_of(const uint8_t* own, const uint8_t* bssid) {
  return {low_word(own), high_half(own), low_word(bssid), high_half(bssid)};
}

bool w8(RtlAdapter& a, uint16_t r, uint8_t v) { return a.rtw_write<uint8_t>(r, v); }
bool w16(RtlAdapter& a, uint16_t r, uint16_t v) { return a.rtw_write<uint16_t>(r, v); }
bool w32(RtlAdapter& a, uint16_t r, uint32_t v) { return a.rtw_write<uint32_t>(r, v); }

PortIdentity read_identity(RtlAdapter& a) {
  PortIdentity id;
  id.macid_low = a.transport->read32(kMacIdLow);
  id.macid_high = a.transport->read16(kMacIdHigh);
  id.bssid_low = a.transport->read32(kBssidLow);
  id.bssid_high = a.transport->read16(kBssidHigh);
  return id;
}

bool same(const PortIdentity& x, const PortIdentity& y) {
  return x.macid_low == y.macid_low && x.macid_high == y.macid_high &&
         x.bssid_low == y.bssid_low && x.bssid_high == y.bssid_high;
}

}  // namespace

bool enable(RtlAdapter& a, const uint8_t* mac) {
  try {
    const uint8_t net = a.transport->read8(kNetType);
    // Clears just the two type bits; bits 2 to 7 belong to other functions of the register and are
    // carried through.
    const uint8_t none = net & uint8_t(~kNetTypeMask);
    // The MAC must not answer with a half-written identity: the port is off
    // while it changes, and put back off when the change fails.
    if (!w8(a, kNetType, none)) {
      // The failed write gets one more try at leaving the port off; the answer is false either
      // way.
      w8(a, kNetType, none);
      return false;
    }
    // A failure here can return directly, because the port is already off.
    if (!w32(a, kMacIdLow, low_word(mac)) || !w16(a, kMacIdHigh, high_half(mac))) return false;
    if (!w32(a, kBssidLow, low_word(mac)) || !w16(a, kBssidHigh, high_half(mac))) return false;
    // Type 3 sets both bits, so the old type held in net cannot alter the result.
    if (!w8(a, kNetType, uint8_t(net | kNetTypeAp))) {
      w8(a, kNetType, none);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool arm_station(RtlAdapter& a, const uint8_t* own, const uint8_t* bssid) {
  try {
    const uint8_t none = a.transport->read8(kNetType) & uint8_t(~kNetTypeMask);
    // The addresses are not touched unless the port could be switched off first.
    if (!w8(a, kNetType, none)) return false;
    if (!restore_port_identity(a, identity_of(own, bssid))) return false;
    // The type must be built on the cleared value: an old type of 1 combined with 2 would give 3,
    // the ACK responder. After a failed address write this line is not reached and the port stays
    // off.
    return w8(a, kNetType, uint8_t(none | kNetTypeStation));
  } catch (const std::exception&) {
    return false;
  }
}

bool snapshot_station_restore(RtlAdapter& a, StationRestore& out) {
  try {
    // Filled locally and copied out after the last read, so a failed read leaves the caller's
    // snapshot unchanged.
    StationRestore s;
    s.identity = read_identity(a);
    s.net_type = a.transport->read8(kNetType) & kNetTypeMask;
    out = s;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool restore_port_identity(RtlAdapter& a, const PortIdentity& id) {
  bool ok = w32(a, kMacIdLow, id.macid_low);
  // The write stands to the left of && so that it still runs when ok is already false; swapped,
  // the first failure would skip the rest.
  ok = w16(a, kMacIdHigh, id.macid_high) && ok;
  ok = w32(a, kBssidLow, id.bssid_low) && ok;
  ok = w16(a, kBssidHigh, id.bssid_high) && ok;
  return ok;
}

bool restore_station(RtlAdapter& a, const StationRestore& snapshot) {
  try {
    const uint8_t none = a.transport->read8(kNetType) & uint8_t(~kNetTypeMask);
    // If the port cannot be switched off, its addresses are left alone rather than changed while
    // it may be answering.
    if (w8(a, kNetType, none)) {
      // The result is not needed here: a write that did not take shows up in the comparison at the
      // end.
      restore_port_identity(a, snapshot.identity);
      const uint8_t rest = a.transport->read8(kNetType) & uint8_t(~kNetTypeMask);
      // The type goes back last, after the addresses it activates.
      w8(a, kNetType, uint8_t((snapshot.net_type & kNetTypeMask) | rest));
    }
  } catch (const std::exception&) {
    // Whatever was written, the read-back below says where the port is.
  }
  return station_matches(a, snapshot);
}

bool station_matches(RtlAdapter& a, const StationRestore& snapshot) {
  try {
    if (!same(read_identity(a), snapshot.identity)) return false;
    // Just the type bits count; a change in the register's other bits does not make the port
    // differ from the snapshot.
    return (a.transport->read8(kNetType) & kNetTypeMask) == (snapshot.net_type & kNetTypeMask);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quarnell::ack

namespace quarnell {

namespace {

// Must use the same byte order as the ack version above, because the result is compared with what
// that one wrote.
ack::PortIdentity identity_of(const MacAddr& own, const MacAddr& bssid) {
  auto low = [](const MacAddr& m) {
    return uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
  };
  auto high = [](const MacAddr& m) { return uint16_t(m[4] | m[5] << 8); };
  return {low(own), high(own), low(bssid), high(bssid)};
}

// Bit 0 of the first byte marks group addresses, so 01:00:5e:00:00:01 and the broadcast address
// are refused.
bool unicast_nonzero(const MacAddr& m) {
  return (m[0] & 0x01) == 0 && std::any_of(m.begin(), m.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

bool StationArm::arm(RtlAdapter& a, const MacAddr& own, const MacAddr& bssid,
                     std::optional<int> retry_limit, const std::shared_ptr<Logger>& logger,
                     const char* name) {
  if (!unicast_nonzero(own) || !unicast_nonzero(bssid) || own == bssid) {
    logger->error("{}: station identity refused: own and BSSID must both be unicast, non-zero and "
                  "different",
                  name);
    return false;
  }
  if (!snapshot_) {
    ack::StationRestore s;
    if (!ack::snapshot_station_restore(a, s)) {
      logger->error("{}: station identity refused: the port-0 state could not be read, so no "
                    "rollback target exists",
                    name);
      return false;
    }
    // A type other than 0 means the port is in use, and arming over it would break its owner. This
    // is tested just when no snapshot is held; otherwise the type in place may be this object's
    // own.
    if (s.net_type != 0) {
      logger->error("{}: station identity refused: port 0 already has net_type {} (a beacon or an "
                    "ACK responder owns it, or an earlier session left it set)",
                    name, s.net_type);
      return false;
    }
    // Stored after both checks, so a refused first arm leaves armed() false and gives clear
    // nothing to undo.
    snapshot_ = s;
  }
  // Re-arming keeps the older snapshot: it is the state before any identity.

  ack::arm_station(a, own.data(), bssid.data());

  ack::StationRestore wanted;
  wanted.identity = identity_of(own, bssid);
  wanted.net_type = 2;
  if (ack::station_matches(a, wanted)) {
    logger->info(
        "{}: station identity armed: own {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} BSSID "
        "{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} (net_type=Infra)",
        name, own[0], own[1], own[2], own[3], own[4], own[5], bssid[0], bssid[1], bssid[2],
        bssid[3], bssid[4], bssid[5]);
    warn_if_unicast_never_retried(retry_limit, logger, name);
    return true;
  }
  // After a failed re-arm this also removes the identity armed before, since the snapshot predates
  // both.
  if (ack::restore_station(a, *snapshot_)) {
    logger->error("{}: station identity arm did not read back; pre-arm port state restored and "
                  "verified",
                  name);
    snapshot_.reset();
  } else {
    // The snapshot is kept, so armed() stays true and clear still has its target.
    logger->error("{}: station identity arm did not read back AND the rollback did not verify; "
                  "port-0 state is unknown (Clear will retry it)",
                  name);
  }
  return false;
}

bool StationArm::clear(RtlAdapter& a, const std::shared_ptr<Logger>& logger, const char* name) {
  // Makes repeated clears harmless: the second one touches no register.
  if (!snapshot_) return true;
  if (!ack::restore_station(a, *snapshot_)) {
    logger->error("{}: station identity clear did not verify; the port may still answer for the "
                  "station address",
                  name);
    // Returning before the reset keeps the snapshot for another try.
    return false;
  }
  snapshot_.reset();
  logger->info("{}: station identity cleared (pre-arm MACID/BSSID/net_type restored)", name);
  return true;
}

void StationArm::retire(RtlAdapter& a, const std::shared_ptr<Logger>& logger, const char* name) {
  if (!snapshot_) return;
  bool cleared = false;
  try {
    cleared = clear(a, logger, name);
  } catch (const std::exception&) {
    cleared = false;
  }
  // A failure is logged but not returned, so the bring-up goes on.
  if (!cleared) {
    logger->error("{}: station identity kept across the bring-up: its clear did not verify, so "
                  "ClearStationIdentity will retry it",
                  name);
  }
}

void StationArm::warn_if_unicast_never_retried(std::optional<int> retry_limit,
                                               const std::shared_ptr<Logger>& logger,
                                               const char* name) {
  // No value means the chip ignores the limit, which is a different case from a configured 0; a
  // limit of 3 logs nothing.
  if (!retry_limit) {
    logger->warn("{}: station identity armed on a die that ignores tx.retry_limit and sends every "
                 "unicast frame once - the MAC will not retransmit this station's unacknowledged "
                 "unicast",
                 name);
  } else if (*retry_limit <= 0) {
    logger->warn("{}: station identity armed with tx.retry_limit=0 - the MAC will not retransmit "
                 "this station's unacknowledged unicast. Set QUARNELL_TX_RETRY_LIMIT / "
                 "tx.retry_limit (nonzero) and send unicast with an ACK-requesting radiotap",
                 name);
  }
}

}  // namespace quarnell
