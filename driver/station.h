#pragma once
// Port 0 of the MAC as an ACK responder or as an associated station.
//
// A monitor-mode radio acknowledges nothing. The ACK responder makes the
// MAC acknowledge frames to one address (network type 3); a station
// identity (own address, BSSID, network type 2) makes it acknowledge and
// retransmit unicast like an associated station. Station arming never takes
// a port something else owns, keeps a snapshot of port 0, verifies every
// write by reading it back, and rolls back to the snapshot when that fails.
//
// Registers: 0x102 bits 0-1 the network type of port 0 (other bits kept);
// 0x610 (32 bits) and 0x614 (16 bits) the port's own address, 0x618 and
// 0x61C its BSSID, bytes in address order from the lowest.
//
// Nothing here throws: a failed read answers false.

#include "driver/logger.h"
#include "driver/radio_types.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace quarnell::ack {

struct PortIdentity {
  uint32_t macid_low = 0;   // 0x610
  uint16_t macid_high = 0;  // 0x614
  uint32_t bssid_low = 0;   // 0x618
  uint16_t bssid_high = 0;  // 0x61C
};

struct StationRestore {
  PortIdentity identity;
  uint8_t net_type = 0;  // bits 0-1 of 0x102
};

// mac as own address and BSSID of port 0, network type 3 (the MAC answers
// frames to it with ACKs).
bool enable(RtlAdapter& adapter, const uint8_t* mac);
// own and bssid on port 0 with network type 2 (infrastructure station).
bool arm_station(RtlAdapter& adapter, const uint8_t* own, const uint8_t* bssid);
bool snapshot_station_restore(RtlAdapter& adapter, StationRestore& out);
// Writes all four identity registers, each tried even after a failure.
bool restore_port_identity(RtlAdapter& adapter, const PortIdentity& identity);
// Puts the snapshot back and answers whether port 0 now reads as it.
bool restore_station(RtlAdapter& adapter, const StationRestore& snapshot);
bool station_matches(RtlAdapter& adapter, const StationRestore& snapshot);

}  // namespace quarnell::ack

namespace quarnell {

// The station identity a radio armed, with the port-0 state to go back to.
// Every refusal and failure is logged as an error beginning with name (the
// family's prefix, "Jaguar2" or "Jaguar3").
class StationArm {
 public:
  bool arm(RtlAdapter& adapter, const MacAddr& own, const MacAddr& bssid,
           std::optional<int> retry_limit, const std::shared_ptr<Logger>& logger,
           const char* name);
  // Restores the snapshot; true when nothing was armed or the port verified
  // back. The snapshot stays until a restore verifies.
  bool clear(RtlAdapter& adapter, const std::shared_ptr<Logger>& logger, const char* name);
  // clear before a bring-up; what does not verify is kept for a later clear.
  void retire(RtlAdapter& adapter, const std::shared_ptr<Logger>& logger, const char* name);
  // Warns when unicast to the station will never be retransmitted: a retry
  // limit of 0 or less, or none at all (a chip that ignores it).
  static void warn_if_unicast_never_retried(std::optional<int> retry_limit,
                                            const std::shared_ptr<Logger>& logger,
                                            const char* name);

  // A snapshot is held: an identity is armed, or its clear has not verified.
  bool armed() const { return snapshot_.has_value(); }
  const std::optional<ack::StationRestore>& snapshot() const { return snapshot_; }

 private:
  std::optional<ack::StationRestore> snapshot_;
};

}  // namespace quarnell
