// MAC features of the Jaguar2 radio: the hardware ACK responder and the
// station identity on port 0, the A-MPDU transmit mode, the MAC's carrier
// sense, the permanent address and the TX-mode override.
#include "driver/jaguar2/rtl_jaguar2_device.h"

namespace {

// Turns requests for MAC behaviour into register writes and keeps the modes that the transmit path
// looks up. The ACK responder, the station identity and the beacons contend for port 0: the
// responder is refused while an identity is armed, and an identity while a beacon holds the port.
// Each of these checks runs under the same hold of the device mutex as the arming, so the owner
// cannot change in between. The A-MPDU mode goes to registers and to a stored copy, the TX mode to
// a stored copy alone.
constexpr const char* kTag = "Jaguar2";

}  // namespace

bool RtlJaguar2Device::SetAckResponder(quarnell::MacAddr mac) {
  // Bit 0 of the first octet marks a group address: 01:00:5e:... is refused here, 02:11:22:...
  // passes. The test needs no lock since it looks at the argument alone.
  if (mac[0] & 0x01) {
    logger_->error("{}: ACK responder needs a UNICAST MAC (I/G set in {:02x}) — not armed", kTag, mac[0]);
    return false;
  }
  std::lock_guard lock(device_mutex_);
  if (station_.armed()) {
    logger_->error(
        "Jaguar2: ACK responder refused: a station identity owns port 0 (ClearStationIdentity "
        "first)");
    return false;
  }
  if (quarnell::ack::enable(adapter_, mac.data())) {
    logger_->info("Jaguar2: hardware ACK responder armed for {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return true;
  }
  // Half an arm must not leave port 0 answering for a wrong address.
  auto* t = adapter_.transport.get();
  // Clears the two low bits, the net type, and keeps the other six: 0x06 becomes 0x04. The
  // read-back then tells a failed arm that was undone from one that left the port in an unknown
  // state; both return false.
  adapter_.rtw_write<uint8_t>(0x0102, uint8_t(t->read8(0x0102) & 0xFC));
  if (t->read8(0x0102) & 0x03) {
    logger_->error("Jaguar2: ACK responder arm failed and rollback did not latch; hardware state is unknown");
  } else {
    logger_->error("Jaguar2: ACK responder arm register write failed");
  }
  return false;
}

void RtlJaguar2Device::ClearAckResponder() {
  std::lock_guard lock(device_mutex_);
  // Both features use the same net-type bits, so clearing them here would take the port away from
  // an armed identity.
  if (station_.armed()) {
    logger_->error(
        "Jaguar2: ACK responder clear refused: port 0 belongs to a station identity "
        "(ClearStationIdentity instead)");
    return;
  }
  auto* t = adapter_.transport.get();
  adapter_.rtw_write<uint8_t>(0x0102, uint8_t(t->read8(0x0102) & 0xFC));
  if (t->read8(0x0102) & 0x03) {
    logger_->error("Jaguar2: ACK responder disarm did not latch");
  } else {
    logger_->info("Jaguar2: hardware ACK responder disarmed (net_type=NoLink)");
  }
}

// Arms only between the end of bring-up and Stop, which drops ready_for_tx_ under this same mutex.
// The beacon queries ending in _locked rely on the caller holding it.
bool RtlJaguar2Device::SetStationIdentity(quarnell::MacAddr own, quarnell::MacAddr bssid) {
  std::lock_guard lock(device_mutex_);
  if (!ready_for_tx_) {
    logger_->error("Jaguar2: station identity refused until bring-up (Init/InitWrite) has finished");
    return false;
  }
  if (beacons_->stored_locked()) {
    logger_->error("Jaguar2: station identity refused: the beacon owns port 0 (StopBeacon first)");
    return false;
  }
  // No beacon is stored at this point, yet its hardware state can still be set, so the port counts
  // as taken.
  if (beacons_->owns_port0_locked()) {
    logger_->error(
        "Jaguar2: station identity refused: a beacon's hardware state is still set (StopBeacon "
        "first)");
    return false;
  }
  return station_.arm(adapter_, own, bssid, config_.tx.retry_limit, logger_, kTag);
}

bool RtlJaguar2Device::ClearStationIdentity() {
  std::lock_guard lock(device_mutex_);
  return station_.clear(adapter_, logger_, kTag);
}

bool RtlJaguar2Device::SetAmpduMode(quarnell::AmpduMode mode) {
  {
    std::lock_guard lock(device_mutex_);
    auto* t = adapter_.transport.get();
    if (mode.enabled) {
      // A max_time of 0 leaves the register as it stands; likewise a false burst_clr leaves bit 6
      // of 0x04BC alone. Only switching the mode off sets that bit again.
      if (mode.max_time != 0) adapter_.rtw_write<uint8_t>(0x0455, mode.max_time);
      if (mode.burst_clr) adapter_.rtw_write<uint8_t>(0x04BC, uint8_t(t->read8(0x04BC) & ~0x40));
    } else {
      adapter_.rtw_write<uint8_t>(0x0455, 0x70);
      adapter_.rtw_write<uint8_t>(0x04BC, uint8_t(t->read8(0x04BC) | 0x40));
    }
  }
  {
    // Taken after the device mutex is released, so the two locks are never nested here and a
    // sender reading the mode does not wait for register work.
    std::lock_guard lock(ampdu_mutex_);
    ampdu_ = mode;
  }
  if (mode.enabled) {
    logger_->info("Jaguar2: A-MPDU mode ON (tid={} max={} density={} {} max_time=0x{:02x} burst_clr={})",
                  mode.tid, mode.max, mode.density, mode.no_ack ? "no-ack" : "ack", mode.max_time,
                  mode.burst_clr);
  } else {
    logger_->info("Jaguar2: A-MPDU mode OFF (pacing restored)");
  }
  return true;
}

// The qualified call bypasses the override below and yields the base class's mode; a plain
// GetAmpduMode() would just set the current mode again.
void RtlJaguar2Device::ClearAmpduMode() { SetAmpduMode(IRadio::GetAmpduMode()); }

quarnell::AmpduMode RtlJaguar2Device::GetAmpduMode() {
  std::lock_guard lock(ampdu_mutex_);
  return ampdu_;
}

void RtlJaguar2Device::SetCcaMode(bool disable) {
  std::lock_guard lock(device_mutex_);
  // The two fields have opposite senses: disabling sets bits 14 and 15 of 0x0520 but clears bit 11
  // of 0x0524.
  adapter_.phy_set_bb_reg(0x0520, 0x0000C000, disable ? 3 : 0);
  adapter_.phy_set_bb_reg(0x0524, 0x00000800, disable ? 0 : 1);
  logger_->info("Jaguar2: MAC carrier-sense {}",
                disable ? "DISABLED (dis_cca: CCA+EDCCA)" : "enabled (default)");
}

bool RtlJaguar2Device::GetPermanentMacAddress(uint8_t* out6) {
  std::lock_guard lock(device_mutex_);
  // The efuse walk can throw; callers get false and a warning instead of the exception.
  try {
    return hal_.perm_mac(out6);
  } catch (const std::exception& e) {
    logger_->warn("GetPermanentMacAddress: efuse walk failed ({})", e.what());
    return false;
  }
}

void RtlJaguar2Device::SetTxMode(quarnell::TxMode mode) {
  std::lock_guard lock(tx_mode_mutex_);
  tx_mode_ = mode;
}

void RtlJaguar2Device::ClearTxMode() {
  std::lock_guard lock(tx_mode_mutex_);
  tx_mode_.reset();
}

std::optional<quarnell::TxMode> RtlJaguar2Device::GetTxMode() {
  std::lock_guard lock(tx_mode_mutex_);
  return tx_mode_;
}
