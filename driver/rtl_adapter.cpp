/*
 * Gives the chip layers register, efuse, bulk-send and reset operations over one shared transport.
 * Construction copies the options and USB facts first, and later calls rely on them: sends use the
 * endpoint override and timeout, register writes the trace flag. Partial register changes are a
 * separate read and write, so calls touching the same register must not interleave.
 */
#include "driver/rtl_adapter.h"

#include "driver/clock.h"

#include <bit>
#include <chrono>
#include <utility>

namespace {

constexpr uint16_t kBootFlags = 0x000A;
constexpr uint16_t kEfuseCtrl = 0x0030;  // data byte; as 32 bits, bit 31 is ready
constexpr uint16_t kEfuseTest = 0x0034;
constexpr uint16_t kMcuFwDl = 0x0080;
constexpr uint16_t kCr = 0x0100;

// Queue-selection masks for one to four bulk-OUT endpoints.
constexpr uint8_t kQueueSel[] = {0x01, 0x05, 0x07, 0x0F};

}  // namespace

RtlAdapter::RtlAdapter(std::shared_ptr<quarnell::ITransport> t, std::shared_ptr<Logger> log,
                       const quarnell::DeviceConfig& config)
    : transport(std::move(t)), logger(std::move(log)) {
  init_from_transport(config);
}

void RtlAdapter::init_from_transport(const quarnell::DeviceConfig& config) {
  trace_writes = config.debug.trace_writes;
  out_ep_override = config.tx.queue_select;
  // A configured timeout, even 0, is taken as given; 500 ms applies just when the option is unset.
  tx_timeout_ms = config.tx.timeout_ms ? uint32_t(*config.tx.timeout_ms) : 500;
  usb = transport->usb_info();
  if (usb.valid) {
    const size_t n = usb.bulk_out.size();
    // Three endpoints select mask 0x07; none, or more than four, give zero in both fields. When
    // the USB facts are not valid, both keep their earlier values.
    if (n >= 1 && n <= 4) {
      OutEpNumber = uint8_t(n);
      OutEpQueueSel = kQueueSel[n - 1];
    } else {
      OutEpNumber = 0;
      OutEpQueueSel = 0;
    }
    logger->info("OutEpQueueSel({}), OutEpNumber({})", OutEpQueueSel, OutEpNumber);
  }
  // Bit 5 is set on success, so the failure flag is its inverse: 0x20 reads as EFUSE with autoload
  // OK.
  const uint8_t boot = transport->read8(kBootFlags);
  boot_from_eeprom = (boot & 0x10) != 0;
  autoload_failed = (boot & 0x20) == 0;
  logger->info("Boot from {}, Autoload {} !", boot_from_eeprom ? "EEPROM" : "EFUSE",
               autoload_failed ? "Fail" : "OK");
}

void RtlAdapter::trace_write(uint16_t address, int width, uint32_t value) {
  quarnell::Ev(logger->sink, "debug.wreg")
      .hexf("addr", address, 4)
      .f("width", static_cast<unsigned long long>(width))
      .hexf("val", value, width * 2)
      .emit();
}

// Mask 0x00FF0000 with value 5 shifts by 16 and merges 0x00050000; value bits that do not fit the
// mask are dropped. A full mask needs no merge and skips the read.
bool RtlAdapter::PHY_SetBBReg8812(uint16_t address, uint32_t mask, uint32_t value) {
  if (mask == 0xFFFFFFFFu) return rtw_write<uint32_t>(address, value);
  const uint32_t old = transport->read32(address);
  // A zero mask has no lowest bit; it writes the old value back unchanged.
  const int shift = mask ? std::countr_zero(mask) : 0;
  const uint32_t merged = ((value << shift) & mask) | (old & ~mask);
  return rtw_write<uint32_t>(address, merged);
}

void RtlAdapter::efuse_start_read(uint16_t address) {
  // Only ten address bits exist; higher ones would spill into control bits.
  rtw_write<uint8_t>(kEfuseCtrl + 1, uint8_t(address & 0xFF));
  const uint8_t hi = transport->read8(kEfuseCtrl + 2);
  // Address 0x1A5 puts 0xA5 in the byte below and 01 in these two bits; the upper six keep what
  // they held.
  rtw_write<uint8_t>(kEfuseCtrl + 2, uint8_t((hi & 0xFC) | ((address >> 8) & 0x03)));
  const uint8_t ctl = transport->read8(kEfuseCtrl + 3);
  // Clearing the ready bit comes last, once the whole address is in place. A ready bit left from
  // an earlier read would otherwise pass for this one's answer.
  rtw_write<uint8_t>(kEfuseCtrl + 3, uint8_t(ctl & 0x7F));
}

bool RtlAdapter::efuse_OneByteRead(uint16_t address, uint8_t* out) {
  efuse_start_read(address);
  // The first check comes before any sleep, so a byte that is ready at once costs no delay.
  bool ready = (transport->read8(kEfuseCtrl + 3) & 0x80) != 0;
  for (int poll = 0; !ready && poll < 1000; ++poll) {
    quarnell::clock().sleep_for(std::chrono::milliseconds(1));
    ready = (transport->read8(kEfuseCtrl + 3) & 0x80) != 0;
  }
  if (ready) {
    *out = transport->read8(kEfuseCtrl);
    return true;
  }
  *out = 0xFF;
  logger->error("addr=0x{:x} bResult={} time out 1s !!!", address, 0);
  logger->error("EFUSE_CTRL =0x{:08x} !!!", transport->read32(kEfuseCtrl));
  return false;
}

void RtlAdapter::ReadEFuseByte(uint16_t address, uint8_t* out) {
  rtw_write<uint16_t>(kEfuseTest, 0);
  efuse_start_read(address);
  // These polls do not sleep; the bound is a count of reads, so its duration depends on the
  // transfers. The data byte comes from one more read after the loop.
  uint32_t v = transport->read32(kEfuseCtrl);
  for (int i = 0; (v & 0x80000000u) == 0 && i < 10000; ++i) v = transport->read32(kEfuseCtrl);
  *out = uint8_t(transport->read32(kEfuseCtrl) & 0xFF);
}

bool RtlAdapter::send_packet(const uint8_t* buffer, size_t length) {
  const uint8_t ep = usb.bulk_out.empty() ? uint8_t(2) : usb.bulk_out.front();
  return send_packet_ep(ep, buffer, length);
}

bool RtlAdapter::send_packet_ep(uint8_t endpoint, const uint8_t* buffer, size_t length) {
  // The override also applies to send_packet, which passes through here with the first bulk-OUT
  // endpoint, or 2 when none is listed.
  const uint8_t ep = out_ep_override ? *out_ep_override : endpoint;
  return transport->tx_async(ep, buffer, length, tx_timeout_ms);
}

void RtlAdapter::_8051Reset8812() {
  rtw_write<uint8_t>(0x001C, uint8_t(transport->read8(0x001C) & ~0x02));
  rtw_write<uint8_t>(0x001D, uint8_t(transport->read8(0x001D) & ~0x08));
  // Read once and used for both writes of this register, so its other bits come back as they were
  // while bit 2 goes low and then high.
  const uint8_t sys_func = transport->read8(0x0003);
  rtw_write<uint8_t>(0x0003, uint8_t(sys_func & ~0x04));
  rtw_write<uint8_t>(0x001C, uint8_t(transport->read8(0x001C) & ~0x02));
  rtw_write<uint8_t>(0x001D, uint8_t(transport->read8(0x001D) | 0x08));
  rtw_write<uint8_t>(0x0003, uint8_t(sys_func | 0x04));
  logger->info("=====> _8051Reset8812(): 8051 reset success .");
}

void RtlAdapter::rtl8812au_hw_reset() {
  // With bit 7 clear the reset is skipped before anything is written.
  if ((transport->read8(kMcuFwDl) & 0x80) == 0) return;
  _8051Reset8812();
  rtw_write<uint8_t>(kMcuFwDl, 0);
  rtw_write<uint32_t>(0x08B4, transport->read32(0x08B4) | 0x40);
  rtw_write<uint8_t>(0x0002, uint8_t(transport->read8(0x0002) & ~0x03));
  rtw_write<uint8_t>(0x001F, 0);
  rtw_write<uint16_t>(kCr, 0);
  rtw_write<uint8_t>(0x0005, uint8_t(transport->read8(0x0005) | 0x02));
  // A chip that never finishes its power-down must not hang the caller.
  uint8_t v = 0x02;
  for (int reads = 0; reads < 1000 && (v & 0x02); ++reads) {
    quarnell::clock().sleep_for(std::chrono::milliseconds(1));
    v = transport->read8(0x0005);
  }
  if (v & 0x02) {
    logger->error("rtl8812au_hw_reset: 0x0005 bit 1 still set after 1000 ms — giving up");
    // The remaining steps are left undone, since they follow a finished power-down.
    return;
  }
  // Builds on the last polled value, in which bit 1 is already clear.
  rtw_write<uint8_t>(0x0005, uint8_t(v | 0x01));
  rtw_write<uint8_t>(0x0003, uint8_t(transport->read8(0x0003) & ~0x90));
  rtw_write<uint8_t>(0x0003, uint8_t(transport->read8(0x0003) | 0x90));
}
