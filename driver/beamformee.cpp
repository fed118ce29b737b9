/*
 * Puts the chip in the state where it answers one beamformer's sounding, taking what differs
 * between chip families from BfeeConfig. Both public functions run a file-local register sequence
 * inside a catch: a standard exception ends the sequence at that register and becomes one log
 * line, while registers already written keep their new values and the caller gets no result. The
 * multi-user sequence starts with the whole single-user one and builds on what it left in the
 * registers.
 */
#include "driver/beamformee.h"

#include <exception>

namespace quarnell::bf {

namespace {

void arm_su(RtlAdapter& a, const uint8_t* peer, const BfeeConfig& c) {
  a.rtw_write<uint8_t>(0x0718, c.reg_718);
  a.rtw_write<uint8_t>(0x071B, c.reg_71b);
  for (uint16_t i = 0; i < 6; ++i) a.rtw_write<uint8_t>(uint16_t(0x06E4 + i), peer[i]);
  if (c.clear_1680) a.rtw_write<uint16_t>(0x1680, 0);
  if (c.set_6a1_6a2_enables) {
    a.rtw_write<uint8_t>(0x06A1, uint8_t(a.transport->read8(0x06A1) | 0x40));
    a.rtw_write<uint8_t>(0x06A2, uint8_t(a.transport->read8(0x06A2) | 0x30));
  }
  if (c.param_16bit) {
    // Only the low 16 bits of the parameter reach the chip here; the upper half is dropped.
    a.rtw_write<uint16_t>(0x06F4, uint16_t(c.csi_report_param));
  } else {
    a.rtw_write<uint32_t>(0x06F4, c.csi_report_param);
    a.rtw_write<uint32_t>(0x06F8, c.csi_report_param);
    a.rtw_write<uint32_t>(0x06FC, c.csi_report_param);
  }
  if (c.extra_reg != 0) a.rtw_write<uint32_t>(c.extra_reg, c.extra_value);
}

void arm_mu(RtlAdapter& a, const uint8_t* peer, const BfeeConfig& c) {
  arm_su(a, peer, c);
  const uint32_t mu = a.transport->read32(0x14C0);
  // Both writes start from the one value read above: bits 8-10 are cleared first, then bits 0-5 as
  // well with bit 0 set. A value of 0x72A is written as 0x02A, then as 0x001.
  a.rtw_write<uint32_t>(0x14C0, mu & ~0x700u);
  a.rtw_write<uint32_t>(0x14C0, (mu & ~0x73Fu) | 1);
  a.rtw_write<uint32_t>(0x14C4, 0);
  a.rtw_write<uint32_t>(0x14C8, 0x111110);
  a.rtw_write<uint32_t>(0x14CC, 0);
  a.rtw_write<uint16_t>(0x1684, uint16_t((a.transport->read16(0x1684) & 0xFC00) | 0x0200));
  a.rtw_write<uint8_t>(0x042F, uint8_t(a.transport->read8(0x042F) | 0xD0));
  a.rtw_write<uint8_t>(0x045D, 4);
  a.rtw_write<uint8_t>(0x045F, uint8_t(a.transport->read8(0x045F) & 0xFC));
  // The mask keeps the lowest and highest bytes, which are 0x0718 and 0x071B as arm_su wrote them,
  // and sets the two between to 2.
  a.rtw_write<uint32_t>(0x0718, (a.transport->read32(0x0718) & 0xFF0000FFu) | 0x00020200);
}

}  // namespace

void arm_beamformee(RtlAdapter& adapter, const uint8_t* beamformer, const BfeeConfig& config) {
  try {
    arm_su(adapter, beamformer, config);
  } catch (const std::exception& e) {
    adapter.logger->error("bf: beamformee arm stopped: {}", e.what());
  }
}

void arm_beamformee_mu(RtlAdapter& adapter, const uint8_t* beamformer,
                       const BfeeConfig& config) {
  try {
    arm_mu(adapter, beamformer, config);
  } catch (const std::exception& e) {
    adapter.logger->error("bf: beamformee arm stopped: {}", e.what());
  }
}

}  // namespace quarnell::bf
