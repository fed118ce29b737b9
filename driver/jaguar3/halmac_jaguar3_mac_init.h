#pragma once
// The register programs around power-on and firmware download that prepare
// a Jaguar3 chip's system, MAC and bus: system set-up before and after
// power-on, the TX buffer split into queues with the link-list table, the
// host-to-chip command queue, protocol timing, EDCA and WMAC receive
// settings, the USB receive DMA, the PCIe link and interface tweaks, and
// the baseband/RF enable. PCIe steps do nothing on USB and the USB steps
// nothing on PCIe, by the transport's bus test.

#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>

namespace jaguar3 {

class HalmacJaguar3MacInit {
 public:
  HalmacJaguar3MacInit(RtlAdapter adapter, std::shared_ptr<Logger> logger);

  void pre_init_system_cfg();
  void init_system_cfg(ChannelWidth_t width, uint8_t cut);
  void init_usb_cfg();
  void pcie_link_cfg();
  void pcie_intf_cfg(uint8_t cut, uint8_t rfe);
  void enable_bb_rf(bool on);

  // False when the link-list table never finished; the later steps are then
  // not run.
  bool init_mac_cfg(ChannelWidth_t width);
  bool init_trx_cfg();
  bool priority_queue_cfg();
  void init_h2c();
  void init_protocol_cfg();
  void init_rate_fallback_ctrl();
  void init_edca_cfg(ChannelWidth_t width);
  void init_wmac_cfg(ChannelWidth_t width);
  // Not called by the bring-up; their writes appear inline in the steps
  // above (SIFS at its 20 MHz values whatever the width).
  void init_txq_ctrl();
  void init_sifs_ctrl(ChannelWidth_t width);
  void cfg_mac_clk();

  // First page of the reserved-page area: 0 until priority_queue_cfg.
  uint16_t rsvd_boundary = 0;
  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;

 private:
  bool usb() const { return adapter.transport->is_usb(); }
  uint8_t r8(uint16_t a) { return adapter.transport->read8(a); }
  uint16_t r16(uint16_t a) { return adapter.transport->read16(a); }
  uint32_t r32(uint16_t a) { return adapter.transport->read32(a); }
  void w8(uint16_t a, uint8_t v) { adapter.rtw_write<uint8_t>(a, v); }
  void w16(uint16_t a, uint16_t v) { adapter.rtw_write<uint16_t>(a, v); }
  void w32(uint16_t a, uint32_t v) { adapter.rtw_write<uint32_t>(a, v); }
  void or8(uint16_t a, uint8_t bits) { w8(a, uint8_t(r8(a) | bits)); }
  void and8(uint16_t a, uint8_t keep) { w8(a, uint8_t(r8(a) & keep)); }
  void or16(uint16_t a, uint16_t bits) { w16(a, uint16_t(r16(a) | bits)); }
  void or32(uint16_t a, uint32_t bits) { w32(a, r32(a) | bits); }
  void and32(uint16_t a, uint32_t keep) { w32(a, r32(a) & keep); }
};

}  // namespace jaguar3
