/*
 * Programs a Jaguar3 chip's system, MAC and bus registers in separate steps, mostly fixed values
 * and read-modify-writes that keep the neighbouring bits. init_mac_cfg drives the MAC part:
 * init_trx_cfg splits the TX buffer and sets up the command queue, then the protocol, EDCA and
 * WMAC steps follow. Only the link-list poll can fail that chain; the PCIe poll merely warns.
 * Width-dependent values pass through pick, and rsvd_boundary keeps the page where the reserved
 * area starts.
 */
#include "driver/jaguar3/halmac_jaguar3_mac_init.h"

#include "driver/jaguar3/pause.h"

#include <chrono>

namespace jaguar3 {

namespace {

// The three columns of the width-dependent constants.
enum class Col { k5, k10, kDefault };
Col col(ChannelWidth_t w) {
  if (w == CHANNEL_WIDTH_5) return Col::k5;
  if (w == CHANNEL_WIDTH_10) return Col::k10;
  return Col::kDefault;
}
// Selects by column, so every width other than 5 and 10 MHz takes the last argument. With (0x0E,
// 0x0A, 0x0C), 10 MHz gives 0x0A and 40 MHz gives 0x0C.
template <typename T>
T pick(ChannelWidth_t w, T at5, T at10, T other) {
  switch (col(w)) {
    case Col::k5:
      return at5;
    case Col::k10:
      return at10;
    default:
      return other;
  }
}

// The reserved-page area starts at page 1938 of the 128-byte TX buffer
// pages; the queues below share the 1937 pages in front of it.
constexpr uint16_t kRsvdBoundary = 0x0792;
// Counts register reads with no pause between them, so the time allowed depends on the bus.
constexpr int kLltPolls = 1000;
constexpr int kDbiPolls = 20;
constexpr auto kDbiPollGap = std::chrono::microseconds(10);

}  // namespace

HalmacJaguar3MacInit::HalmacJaguar3MacInit(RtlAdapter a, std::shared_ptr<Logger> l)
    : adapter(std::move(a)), logger(std::move(l)) {}

void HalmacJaguar3MacInit::pre_init_system_cfg() {
  w8(0x001C, 0x00);
  if (usb()) {
    if (r8(0x00FF) == 0x20) or8(0xFE5B, 0x10);
  } else {
    or32(0x0074, 0x00000100);
    or8(0x0075, 0x01);
  }
  or32(0x0064, 0x30000000);
  and32(0x004C, 0xF9FFFFFF);
  or32(0x0040, 0x00000004);
  // This and the next two writes clear the same bits as enable_bb_rf(false); enable_bb_rf(true)
  // sets them again.
  and8(0x0002, 0xFC);
  and8(0x001F, 0xF8);
  and32(0x00EC, 0xF8FFFFFF);
  // Test mode is only logged; the set-up carries on.
  if (r8(0x00F2) & 0x10) logger->error("Jaguar3: chip in TEST mode (SYS_CFG1)");
  logger->info("Jaguar3: pre_init_system_cfg done");
}

void HalmacJaguar3MacInit::init_system_cfg(ChannelWidth_t width, uint8_t cut) {
  or32(0x1080, 0x00010100);
  or8(0x0003, 0xD8);
  // Only the low nibble depends on the width: 0x35 read at 10 MHz is written back as 0x3A.
  w8(0x1103, uint8_t((r8(0x1103) & 0xF0) | pick<uint8_t>(width, 0x0E, 0x0A, 0x0C)));
  const uint32_t fwdl = r32(0x0080);
  // Bit 20 of 0x0080 is cleared only when found set, and bit 19 of 0x0040 is cleared along with
  // it.
  if (fwdl & 0x00100000) {
    w32(0x0080, fwdl & 0xFFEFFFFF);
    and32(0x0040, 0xFFF7FFFF);
  }
  if (cut == 1) and8(0x1018, 0xF8);
  logger->info("Jaguar3: init_system_cfg done (bw={} cut={})", width, cut);
}

void HalmacJaguar3MacInit::enable_bb_rf(bool on) {
  if (on) {
    or8(0x0002, 0x03);
    or8(0x001F, 0x07);
    or32(0x00EC, 0x07000000);
  } else {
    and8(0x0002, 0xFC);
    and8(0x001F, 0xF8);
    and32(0x00EC, 0xF8FFFFFF);
  }
}

void HalmacJaguar3MacInit::init_usb_cfg() {
  uint8_t mode = 0x0E;  // USB 3
  // Outside USB 3 the low two bits of 0xFE11 decide: 0x05 masks to 1 and gives 0x1E, while 0, 2 or
  // 3 gives 0x2E.
  if (r8(0x00FF) != 0x20) mode = (r8(0xFE11) & 0x03) == 1 ? 0x1E : 0x2E;
  w8(0x0290, mode);
  or16(0x020C, 0x0200);
  const uint8_t v283 = r8(0x0283);
  const uint8_t v10c = r8(0x010C);
  // The 32-bit write clears bit 29, which is bit 5 of 0x0283; the byte read
  // before puts it back.
  and32(0x0280, 0xDFFFFFFF);
  w8(0x010C, uint8_t(v10c | 0x04));
  w8(0x0283, uint8_t(v283 & 0x7F));
  // A 16-bit write reaches only 0x0280 and 0x0281, so the byte just restored at 0x0283 survives.
  w16(0x0280, 0x2003);
  logger->info("Jaguar3: init_usb_cfg (RXDMA_MODE=0x{:02x}, RX-agg EN) — RX DMA to bulk-IN",
               mode);
}

void HalmacJaguar3MacInit::pcie_link_cfg() {
  if (usb()) return;
  w8(0x03E9, 0x00);
  w16(0x03F0, 0x2724);
  // The trigger comes last, after the data and address are in place; the chip returns this byte to
  // 0 when the access is done.
  w8(0x03F2, 0x01);
  bool done = r8(0x03F2) == 0;
  // The first check came without a pause, so at most 19 pauses of 10 us follow, about 190 us.
  for (int poll = 1; !done && poll < kDbiPolls; ++poll) {
    pause(adapter, kDbiPollGap);
    done = r8(0x03F2) == 0;
  }
  if (done) {
    logger->info("Jaguar3: PCIe link cfg applied (DBI CLKDLY_CTRL=0)");
  } else {
    logger->warn("Jaguar3: PCIe DBI write (CLKDLY_CTRL=0) did not complete (non-fatal)");
  }
}

void HalmacJaguar3MacInit::pcie_intf_cfg(uint8_t cut, uint8_t rfe) {
  if (usb()) return;
  if (cut >= 3) or32(0x03FC, 0x04000000);
  // Sets the two-bit field at bits 28-29 to 01 and keeps the rest.
  if (rfe == 5) w32(0x1010, (r32(0x1010) & 0xCFFFFFFF) | 0x10000000);
  logger->info("Jaguar3: PCIe interface cfg applied (cut={}, rfe={})", cut, rfe);
}

bool HalmacJaguar3MacInit::init_mac_cfg(ChannelWidth_t width) {
  if (!init_trx_cfg()) return false;
  init_protocol_cfg();
  init_edca_cfg(width);
  init_wmac_cfg(width);
  logger->info("Jaguar3: HalMAC init_mac_cfg done (bw={})", width);
  return true;
}

bool HalmacJaguar3MacInit::init_trx_cfg() {
  w16(0x010C, usb() ? 0xF5A0 : 0xC5A0);
  // Bit 7 of 0x0601 is held clear while 0x0100 goes to 0 and back to 0xFF, then set again only if
  // it was set on entry.
  const uint8_t v601 = r8(0x0601);
  if (v601 & 0x80) w8(0x0601, uint8_t(v601 & 0x7F));
  w8(0x0100, 0x00);
  w16(0x029C, r16(0x02A0));
  w8(0x0100, 0xFF);
  if (v601 & 0x80) or8(0x0601, 0x80);
  w32(0x1330, 0x80000000);
  if (!priority_queue_cfg()) return false;
  init_h2c();
  return true;
}

bool HalmacJaguar3MacInit::priority_queue_cfg() {
  rsvd_boundary = kRsvdBoundary;
  const bool on_usb = usb();
  // The five page counts must add up to the 1937 pages in front of the boundary: on USB 3 * 64 + 0
  // + 1745, on PCIe 4 * 64 + 1681. Changing one count means adjusting another.
  w16(0x0230, 0x0040);
  w16(0x0234, 0x0040);
  w16(0x0238, 0x0040);
  w16(0x023C, on_usb ? 0x0000 : 0x0040);
  w16(0x0240, on_usb ? 0x06D1 : 0x0691);
  // Bit 31 is written after the counts; the firmware download does the same each time it changes
  // 0x0230.
  or32(0x022C, 0x80000000);
  w16(0x0204, kRsvdBoundary);
  w16(0x169C, 0x07CE);
  or8(0x0422, 0x10);
  w16(0x0424, kRsvdBoundary);
  w16(0x0206, kRsvdBoundary);
  w16(0x0456, kRsvdBoundary);
  w32(0x011C, 0x00005EFF);
  if (on_usb) {
    // Replaces the high nibble with 3 before bit 0 of this register starts the table build below.
    w8(0x0208, uint8_t((r8(0x0208) & 0x0F) | 0x30));
    w8(0x020B, 0x03);
  }
  or8(0x020D, 0x02);
  // Bit 0 starts the link-list build and the chip clears it when finished. On a timeout the
  // function returns false, though rsvd_boundary and the queue registers are already set.
  or8(0x0208, 0x01);
  for (int poll = 0; poll < kLltPolls; ++poll) {
    if ((r8(0x0208) & 0x01) == 0) {
      w8(0x0103, 0x00);
      return true;
    }
  }
  logger->error("Jaguar3: init LLT auto-init timeout");
  return false;
}

void HalmacJaguar3MacInit::init_h2c() {
  // Only the low 18 bits change. 0x0244 and 0x024C get the same value, and 0x0248 one that is
  // 0x400 higher.
  w32(0x0244, (r32(0x0244) & ~0x3FFFFu) | 0x3E100);
  w32(0x024C, (r32(0x024C) & ~0x3FFFFu) | 0x3E100);
  w32(0x0248, (r32(0x0248) & ~0x3FFFFu) | 0x3E500);
  w8(0x0254, uint8_t((r8(0x0254) & 0xFC) | 0x01));
  or8(0x0254, 0x04);
  or8(0x020D, 0x80);
}

void HalmacJaguar3MacInit::init_txq_ctrl() {
  or8(0x0420, 0x80);
  w8(0x0421, 0x1F);
}

void HalmacJaguar3MacInit::init_protocol_cfg() {
  init_txq_ctrl();
  // These four writes equal init_sifs_ctrl's default column. For 5 or 10 MHz values that method
  // has to run after this one, or they are overwritten here.
  w16(0x063E, 0x0E0E);
  w16(0x0428, 0x100A);
  w32(0x0514, 0x100A0E0A);
  w16(0x063C, 0x0A0A);
  init_rate_fallback_ctrl();
  w8(0x0455, 0x70);
  or8(0x045E, 0x04);
  w8(0x04E5, 0xE4);
  w8(0x04E6, 0x09);
  w32(0x04C8, 0x203F08FF);
  w16(0x04CE, 0x0801);
  for (uint16_t a : {0x1448, 0x144A, 0x144C, 0x144E}) w8(a, 0x06);
  and8(0x0426, 0xDF);
  w32(0x1428, (r32(0x1428) & 0xCFFFFFFF) | 0x10000000);
  w32(0x142C, (r32(0x142C) & 0xCFFFFFFF) | 0x10000000);
  and32(0x1430, 0xFFFFFFFC);
  and32(0x0440, 0xFF9FFFFF);
  or8(0x0480, 0x20);
}

void HalmacJaguar3MacInit::init_rate_fallback_ctrl() {
  static constexpr struct {
    uint16_t reg;
    uint32_t value;
  } kRows[] = {
      {0x0430, 0x01000000}, {0x0434, 0x08070504}, {0x043C, 0x08070504}, {0x0444, 0xFE01F010},
      {0x0448, 0x40000000}, {0x044C, 0x003FF010}, {0x0450, 0x40000000}, {0x049C, 0x0600F010},
      {0x04A0, 0x400003E0}, {0x04A4, 0x0600F015}, {0x04A8, 0x000000E0},
  };
  for (const auto& row : kRows) w32(row.reg, row.value);
}

void HalmacJaguar3MacInit::cfg_mac_clk() {
  and32(0x0024, 0xFFCFFFFF);
  w8(0x055C, 0x50);
  w8(0x0638, 0x50);
}

void HalmacJaguar3MacInit::init_edca_cfg(ChannelWidth_t width) {
  w8(0x051B, pick<uint8_t>(width, 0x15, 0x0D, 0x09));
  w8(0x0512, pick<uint8_t>(width, 0x55, 0x2D, 0x1C));
  w32(0x0540, pick<uint32_t>(width, 0x0001900F, 0x0000C808, 0x00006404));
  w32(0x0500, pick<uint32_t>(width, 0x002FA27A, 0x002FA242, 0x002FA226));
  w32(0x0504, pick<uint32_t>(width, 0x005EA382, 0x005EA346, 0x005EA328));
  w32(0x0508, pick<uint32_t>(width, 0x005EA48E, 0x005EA44C, 0x005EA42B));
  w32(0x050C, pick<uint32_t>(width, 0x0000A4D3, 0x0000A47B, 0x0000A44F));
  // The default width leaves this register as it is; the 0 only fills the unused argument.
  if (col(width) != Col::kDefault) w8(0x1518, pick<uint8_t>(width, 0x72, 0x3E, 0));

  and8(0x0521, 0xEF);
  or8(0x0525, 0x07);
  cfg_mac_clk();
  or8(0x0577, 0x0B);
  and8(0x05B4, 0x8F);
  w16(0x0522, 0x0000);
  w32(0x0544, 0x001B0005);
  w16(0x055E, 0x3030);
  // Bit 3 is among those the firmware download clears for its duration and then restores from its
  // saved copy.
  or8(0x0550, 0x08);
  w8(0x0558, 0x04);
  w8(0x0551, 0x10);
  w8(0x0559, 0x02);
  w8(0x055D, 0xFF);
  or8(0x0530, 0x01);
}

void HalmacJaguar3MacInit::init_wmac_cfg(ChannelWidth_t width) {
  w8(0x0640, pick<uint8_t>(width, 0x75, 0x3D, 0x21));
  // Written for the narrow widths only, as with 0x1518 in init_edca_cfg.
  if (col(width) != Col::kDefault) w8(0x0641, pick<uint8_t>(width, 0x50, 0x28, 0));
  w16(0x0642, pick<uint16_t>(width, 0x00E2, 0x0076, 0x0040));

  w32(0x0620, 0xFFFFFFFF);
  w32(0x0624, 0xFFFFFFFF);
  w8(0x06DE, 0x84);
  w8(0x0639, 0x6A);
  w8(0x0652, 0xC8);
  or8(0x066C, 0x02);
  w8(0x066E, 0x05);
  w32(0x06A0, 0xFFFFFFFF);
  w16(0x06A4, 0xFFFF);
  w32(0x0608, 0xE410220E);
  or8(0x1612, 0x0E);
  w8(0x060C, 0x18);
  w8(0x0606, 0x30);
  w8(0x0605, 0x30);
  or16(0x1664, 0x0300);
  or8(0x0718, 0x40);
  w32(0x07D8, 0xB1810041);
  w8(0x07D4, 0x98);
}

void HalmacJaguar3MacInit::init_sifs_ctrl(ChannelWidth_t width) {
  w16(0x063E, pick<uint16_t>(width, 0x3838, 0x1C1C, 0x0E0E));
  w16(0x0428, pick<uint16_t>(width, 0x400A, 0x200A, 0x100A));
  w32(0x0514, pick<uint32_t>(width, 0x400A380A, 0x200A1C0A, 0x100A0E0A));
  // This 16-bit write also covers 0x063C and puts 0 there, so the 0x063C write has to come after
  // it.
  if (col(width) != Col::kDefault) w16(0x063B, pick<uint16_t>(width, 0x0040, 0x0020, 0));
  w16(0x063C, 0x0A0A);
}

}  // namespace jaguar3
