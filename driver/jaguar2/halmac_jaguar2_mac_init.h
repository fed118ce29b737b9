#pragma once
// MAC initialisation of the RTL8822B around the firmware download: system
// configuration before power-on and download; after the firmware runs, the
// TX/RX DMA queues, the reserved-page boundary, the host-to-chip (H2C)
// command queue, protocol, EDCA and WMAC registers, the USB DMA settings and
// the baseband/RF enables. Also the H2C packets of the bring-up and of the
// firmware table offload, and the PCIe PHY of PCIe parts.

#include "driver/jaguar2/chip_variant.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>

namespace jaguar2 {

class HalmacJaguar2MacInit {
 public:
  HalmacJaguar2MacInit(RtlAdapter adapter, std::shared_ptr<Logger> logger, ChipVariant variant);

  void pre_init_system_cfg();
  void init_system_cfg(ChannelWidth_t width, uint8_t cut);
  // False when the link-list table never finished its initialisation.
  bool init_mac_cfg(ChannelWidth_t width);
  void init_usb_cfg();
  void enable_bb_rf(bool on);

  // GENERAL_INFO then PHYDM_INFO, each with the next sequence number;
  // false when a packet did not go out whole.
  bool send_fw_general_info(uint8_t rfe, bool is_2t2r, uint8_t cut, uint8_t package);
  // One 32-byte packet behind its descriptor; true when all 80 bytes went.
  bool send_h2c_pkt(const uint8_t packet[32]);
  // Polls until the firmware has taken every queued packet, at most tries
  // times 200 us apart.
  void wait_h2c_drained(uint32_t tries);
  // Where the firmware table offload puts its command page.
  uint16_t cfg_param_page() const { return uint16_t(rsvd_boundary + 16); }
  uint16_t cfg_param_loc() const { return 16; }

  // PCIe only. False when a row's write did not complete.
  bool pcie_phy_cfg(uint8_t cut);
  bool mdio_write(uint8_t address, uint16_t data, bool gen1);

  bool init_trx_cfg(bool set_boundaries);
  bool priority_queue_cfg();
  void init_h2c();
  void init_protocol_cfg();
  void init_edca_cfg();
  void init_wmac_cfg();

  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;
  ChipVariant variant;
  uint16_t rsvd_boundary = 0;  // set by priority_queue_cfg
  bool set_boundaries = true;
  uint8_t h2c_seq = 0;  // post-incremented by each packet that carries one

 private:
  bool is_8822b() const { return variant == ChipVariant::kRtl8822b; }
  uint8_t r8(uint16_t a) { return adapter.transport->read8(a); }
  uint16_t r16(uint16_t a) { return adapter.transport->read16(a); }
  uint32_t r32(uint16_t a) { return adapter.transport->read32(a); }
  void w8(uint16_t a, uint8_t v) { adapter.rtw_write<uint8_t>(a, v); }
  void w16(uint16_t a, uint16_t v) { adapter.rtw_write<uint16_t>(a, v); }
  void w32(uint16_t a, uint32_t v) { adapter.rtw_write<uint32_t>(a, v); }
  uint8_t out_endpoint() const;
};

}  // namespace jaguar2
