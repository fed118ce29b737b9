/*
 * Programs the MAC registers in separate steps that the caller runs around the firmware download.
 * init_mac_cfg sets up DMA queues and page boundaries first and goes on to the protocol, EDCA and
 * WMAC values when the link-list table has finished. priority_queue_cfg stores rsvd_boundary, from
 * which the table offload's command page is worked out, so that page is valid after it has run.
 * H2C packets go out through send_h2c_pkt and can be followed by comparing two queue pointers. The
 * PCIe PHY is written separately over MDIO, where a timeout is counted and does not stop the
 * remaining rows.
 */
#include "driver/jaguar2/halmac_jaguar2_mac_init.h"

#include "driver/clock.h"
#include "driver/jaguar2/tx_desc.h"

#include <array>
#include <chrono>
#include <utility>

namespace jaguar2 {

namespace {

// The PCIe PHY rows of cut 2 for generation 1; generation 2 differs in two.
struct MdioRow {
  uint8_t address;
  uint16_t data;
};
constexpr MdioRow kMdioGen1[] = {{0x01, 0xA841}, {0x02, 0x60C6}, {0x08, 0x3596}, {0x09, 0x321C},
                                 {0x0A, 0x9623}, {0x20, 0x94FF}, {0x21, 0xFFCF}, {0x26, 0xC006},
                                 {0x29, 0xFF0E}, {0x2A, 0x1840}};
// Rows 0x08 and 0x2A are the two that differ from generation 1.
constexpr MdioRow kMdioGen2[] = {{0x01, 0xA841}, {0x02, 0x60C6}, {0x08, 0x3597}, {0x09, 0x321C},
                                 {0x0A, 0x9623}, {0x20, 0x94FF}, {0x21, 0xFFCF}, {0x26, 0xC006},
                                 {0x29, 0xFF0E}, {0x2A, 0x3040}};

// Byte addresses in the TX buffer. In 128-byte pages they are 1986 and 500, each 48 pages past the
// boundary that priority_queue_cfg sets (1938 and 452). Change the boundary and these must move
// with it.
constexpr uint32_t kH2cQueue8822b = 0x3E100;
constexpr uint32_t kH2cQueue8821c = 0xFA00;

}  // namespace

HalmacJaguar2MacInit::HalmacJaguar2MacInit(RtlAdapter a, std::shared_ptr<Logger> log,
                                           ChipVariant v)
    : adapter(std::move(a)), logger(std::move(log)), variant(v) {}

uint8_t HalmacJaguar2MacInit::out_endpoint() const {
  return adapter.usb.bulk_out.empty() ? uint8_t(2) : adapter.usb.bulk_out.front();
}

void HalmacJaguar2MacInit::pre_init_system_cfg() {
  w8(0x001C, 0x00);
  const bool usb = adapter.transport->is_usb();
  // 0x20 in 0x00FF is the reading init_usb_cfg treats as USB 3; other USB links skip this write.
  if (usb && r8(0x00FF) == 0x20) w8(0xFE5B, uint8_t(r8(0xFE5B) | 0x10));
  if (!usb) w32(0x0074, r32(0x0074) | 0x00000100);
  w32(0x0064, r32(0x0064) | 0x30000000);
  w32(0x004C, r32(0x004C) & 0xF9FFFFFF);
  w32(0x0040, r32(0x0040) | 0x00000004);
  // Baseband and RF stay off from here until enable_bb_rf(true) is called.
  enable_bb_rf(false);
  logger->info("Jaguar2: pre_init_system_cfg done");
}

void HalmacJaguar2MacInit::init_system_cfg(ChannelWidth_t width, uint8_t cut) {
  w32(0x1080, r32(0x1080) | 0x00010000);
  w8(0x0003, uint8_t(r8(0x0003) | 0xD8));
  const uint32_t dl = r32(0x0080);
  // Bit 19 of 0x0040 is cleared just when bit 20 of 0x0080 was found set; otherwise neither
  // register is written.
  if (dl & (1u << 20)) {
    w32(0x0080, dl & ~(1u << 20));
    w32(0x0040, r32(0x0040) & 0xFFF7FFFF);
  }
  if (is_8822b() && cut == 1) w8(0x1018, uint8_t(r8(0x1018) & 0xF8));
  logger->info("Jaguar2: init_system_cfg done (bw={} cut={})", int(width), cut);
}

// Each branch touches the same bits in the same three registers, so off undoes on and neighbouring
// bits survive.
void HalmacJaguar2MacInit::enable_bb_rf(bool on) {
  if (on) {
    w8(0x0002, uint8_t(r8(0x0002) | 0x03));
    w8(0x001F, uint8_t(r8(0x001F) | 0x07));
    w32(0x00EC, r32(0x00EC) | 0x07000000);
  } else {
    w8(0x0002, uint8_t(r8(0x0002) & 0xFC));
    w8(0x001F, uint8_t(r8(0x001F) & 0xF8));
    w32(0x00EC, r32(0x00EC) & 0xF8FFFFFF);
  }
}

bool HalmacJaguar2MacInit::init_mac_cfg(ChannelWidth_t) {
  // Without a finished link-list table the queues are unusable, so none of the later settings are
  // written.
  if (!init_trx_cfg(true)) return false;
  w32(0x0024, r32(0x0024) & 0xFFCFFFFF);
  w8(0x055C, 0x50);
  w8(0x0638, 0x50);
  init_protocol_cfg();
  init_edca_cfg();
  init_wmac_cfg();
  logger->info("Jaguar2: init_mac_cfg done");
  return true;
}

bool HalmacJaguar2MacInit::init_trx_cfg(bool boundaries) {
  // priority_queue_cfg reads this. False leaves the four boundary registers alone, though
  // rsvd_boundary is still updated.
  set_boundaries = boundaries;
  w16(0x010C, adapter.transport->is_usb() ? 0xF5A0 : 0xC5A0);
  // The queue set-up needs 0x0601 bit 7 clear; a chip that had it set
  // gets it back afterwards.
  const uint8_t r601 = r8(0x0601);
  const bool restore_601 = (r601 & 0x80) != 0;
  if (restore_601) w8(0x0601, uint8_t(r601 & 0x7F));
  // 0x0100 goes to 0 and then to 0xFF, and 0x02A0 is copied into 0x029C in between, while
  // everything in 0x0100 is off.
  w8(0x0100, 0x00);
  w16(0x029C, r16(0x02A0));
  w8(0x0100, 0xFF);
  if (restore_601) w8(0x0601, uint8_t(r8(0x0601) | 0x80));
  w32(0x1330, 0x80000000);
  if (!priority_queue_cfg()) return false;
  init_h2c();
  return true;
}

bool HalmacJaguar2MacInit::priority_queue_cfg() {
  const bool b = is_8822b();
  const uint16_t boundary = b ? 1938 : 452;
  const uint16_t queue = b ? 64 : 16;
  const uint16_t extra = adapter.transport->is_usb() ? 0 : (b ? 64 : 14);
  // The public pool gets what the other pools leave below the boundary, less one page. RTL8822B on
  // USB: 1938 - 3 * 64 - 0 - 1 = 1745; on PCIe, with 64 extra pages, 1681. The other variant gets
  // 403 and 389.
  const uint16_t pub = uint16_t(boundary - 3 * queue - extra - 1);
  rsvd_boundary = boundary;
  w16(0x0230, queue);
  w16(0x0234, queue);
  w16(0x0238, queue);
  w16(0x023C, extra);
  w16(0x0240, pub);
  // Set after the five page counts are written; the firmware download keeps the same order with
  // 0x0230.
  w32(0x022C, r32(0x022C) | 0x80000000);
  w16(0x169C, b ? 1998 : 512);
  w8(0x0422, uint8_t(r8(0x0422) | 0x10));
  if (set_boundaries) {
    for (uint16_t reg : {uint16_t(0x0204), uint16_t(0x0424), uint16_t(0x0206), uint16_t(0x0456)})
      w16(reg, boundary);
  }
  w32(0x011C, b ? 0x5EFF : 0x3EFF);
  w8(0x0208, uint8_t((r8(0x0208) & 0x0F) | 0x30));
  w8(0x020B, 0x03);
  w8(0x020D, uint8_t(r8(0x020D) | 0x02));
  w8(0x0208, uint8_t(r8(0x0208) | 0x01));  // link-list table auto-init
  // The chip clears bit 0 itself when the table is built. 0x0103 is written on success alone;
  // after 1000 reads the set-up is given up.
  for (int i = 0; i < 1000; ++i) {
    if ((r8(0x0208) & 0x01) == 0) {
      w8(0x0103, 0x00);
      logger->info("Jaguar2: priority_queue_cfg done (rsvd_boundary={})", boundary);
      return true;
    }
  }
  logger->error("Jaguar2: LLT auto-init timeout");
  return false;
}

void HalmacJaguar2MacInit::init_h2c() {
  const uint32_t start = is_8822b() ? kH2cQueue8822b : kH2cQueue8821c;
  // Both pointers get the same start, which is what wait_h2c_drained takes for an empty queue. The
  // fields have 18 bits and the bits above are kept. The end lies 0x400 further: 0x3E100 gives
  // 0x3E500.
  w32(0x0244, (r32(0x0244) & ~0x3FFFFu) | start);
  w32(0x024C, (r32(0x024C) & ~0x3FFFFu) | start);
  w32(0x0248, (r32(0x0248) & ~0x3FFFFu) | ((start + 0x400) & 0x3FFFF));
  w8(0x0254, uint8_t((r8(0x0254) & 0xFC) | 0x01));
  w8(0x0254, uint8_t(r8(0x0254) | 0x04));
  w8(0x020D, uint8_t(r8(0x020D) | 0x80));
}

// Registers written through a read keep their other bits; the rest take fixed values, some of
// which depend on the variant.
void HalmacJaguar2MacInit::init_protocol_cfg() {
  if (is_8822b()) w8(0x04BC, uint8_t(r8(0x04BC) & 0xBF));
  w8(0x0455, 0x70);
  w8(0x045E, uint8_t(r8(0x045E) | 0x04));
  w32(0x04C8, is_8822b() ? 0x202008FF : 0x101008FF);
  w16(0x04CE, 0x0801);
  for (uint16_t reg : {uint16_t(0x1448), uint16_t(0x144A), uint16_t(0x144C), uint16_t(0x144E)})
    w8(reg, 0x06);
  w8(0x0480, uint8_t(r8(0x0480) | 0x20));
  if (!is_8822b()) {
    w8(0x04E5, 0xE4);
    w8(0x04E6, 0x09);
  }
}

void HalmacJaguar2MacInit::init_edca_cfg() {
  w8(0x05B4, uint8_t(r8(0x05B4) & 0x8F));
  w16(0x0522, 0x0000);
  w8(0x051B, 0x09);
  w8(0x0512, 0x19);
  w32(0x0514, 0x10100E0A);
  w16(0x0502, 0x0186);
  w16(0x0506, 0x03BC);
  w32(0x0544, 0x001B0005);
  w16(0x055E, 0x3030);
  // Just bit 3 is added. The firmware download changes this register too but restores what it
  // found, so the bit outlives a later download.
  w8(0x0550, uint8_t(r8(0x0550) | 0x08));
  w32(0x0540, 0x00006404);
  w8(0x0558, 0x04);
  w8(0x0559, 0x02);
  w8(0x0521, uint8_t(r8(0x0521) & 0xEF));
}

void HalmacJaguar2MacInit::init_wmac_cfg() {
  w32(0x0620, 0xFFFFFFFF);
  w32(0x0624, 0xFFFFFFFF);
  w32(0x06A0, 0x0FFFFFFF);
  w16(0x06A4, 0xFFFF);
  // Must follow the 32-bit write to 0x06A0, which covers these two bytes as well. The RTL8822B
  // ends with 0x0FFFFFFF there, the other variant with 0xFFFFFFFF.
  if (!is_8822b()) w16(0x06A2, 0xFFFF);
  w32(0x0608, 0xE400220E);
  w8(0x060C, 0x18);
  if (!is_8822b()) w8(0x0639, 0x40);
  w8(0x0606, 0x30);
  w8(0x0605, 0x30);
  w8(0x066C, uint8_t(r8(0x066C) | 0x02));
  w8(0x0718, uint8_t(r8(0x0718) | 0x40));
  w32(0x07D8, 0x30810041);
  w8(0x07D4, 0x98);
}

void HalmacJaguar2MacInit::init_usb_cfg() {
  const bool usb3 = r8(0x00FF) == 0x20;
  // USB 3 is decided first; otherwise the low two bits of 0xFE11 choose, with 1 giving 0x1E and
  // the other values 0x2E.
  const uint8_t mode = usb3 ? 0x0E : (r8(0xFE11) & 0x03) == 1 ? 0x1E : 0x2E;
  w8(0x0290, mode);
  w16(0x020C, uint16_t(r16(0x020C) | 0x0200));
  const uint8_t a = r8(0x0283);
  const uint8_t b = r8(0x010C);
  w32(0x0280, r32(0x0280) & 0xDFFFFFFF);
  // init_trx_cfg writes the whole of 0x010C with this bit clear, so this step has to run after
  // init_mac_cfg or the bit is lost.
  w8(0x010C, uint8_t(b | 0x04));
  w8(0x0283, uint8_t(a & 0x7F));
  w16(0x0280, r8(0x00FF) == 0x20 ? 0x0A03 : 0x2003);
  logger->info("Jaguar2: init_usb_cfg (RXDMA_MODE=0x{:02x}, RX-agg EN)", mode);
}

// The caller must supply a full 32 bytes. Descriptor words not set here stay zero, and the
// checksum comes after the last of them. The 80 bytes are no multiple of 512, so no pad is needed
// as in send_fw_page.
bool HalmacJaguar2MacInit::send_h2c_pkt(const uint8_t packet[32]) {
  std::array<uint8_t, kTxDescBytes + 32> buf{};
  put_le32(&buf[0], 32);
  put_le32(&buf[4], uint32_t(kQueueH2c) << 8);
  set_tx_desc_checksum(buf.data());
  for (size_t i = 0; i < 32; ++i) buf[kTxDescBytes + i] = packet[i];
  return adapter.transport->tx_sync(out_endpoint(), buf.data(), buf.size(), 1000) ==
         int(buf.size());
}

// Running out of tries looks the same to the caller as success. 100 tries wait up to 20 ms, and 0
// tries return at once.
void HalmacJaguar2MacInit::wait_h2c_drained(uint32_t tries) {
  for (uint32_t i = 0; i < tries; ++i) {
    if ((r32(0x0244) & 0x3FFFF) == (r32(0x024C) & 0x3FFFF)) return;
    quarnell::clock().sleep_for(std::chrono::microseconds(200));
  }
}

bool HalmacJaguar2MacInit::send_fw_general_info(uint8_t rfe, bool is_2t2r, uint8_t cut,
                                                uint8_t package) {
  uint8_t general[32] = {0x01, 0xFF, 0x0D, 0x00, 12, 0x00};
  // The number is used up even when the send fails, and wraps from 255 to 0. A first call sends 0
  // and 1, the next 2 and 3.
  general[6] = h2c_seq++;
  general[10] = 0x38;  // the firmware's TX-buffer offset
  if (!send_h2c_pkt(general)) {
    logger->error("Jaguar2: GENERAL_INFO H2C send failed");
    return false;
  }
  uint8_t phydm[32] = {0x01, 0xFF, 0x11, 0x00, 16, 0x00};
  phydm[6] = h2c_seq++;
  phydm[8] = rfe;
  phydm[9] = is_2t2r ? 2 : 4;
  phydm[10] = cut;
  phydm[11] = is_2t2r ? 0x33 : 0x11;
  phydm[13] = package;
  if (!send_h2c_pkt(phydm)) {
    logger->error("Jaguar2: PHYDM_INFO H2C send failed");
    return false;
  }
  // Gives the firmware time to take both packets before the pointers are read. The comparison goes
  // to the log alone: true means sent, and the packets may still be pending.
  quarnell::clock().sleep_for(std::chrono::milliseconds(5));
  const uint32_t head = r32(0x0244) & 0x3FFFF;
  const uint32_t read = r32(0x024C) & 0x3FFFF;
  logger->info(
      "Jaguar2: FW general/phydm info H2C sent (rfe={} rf={} cut={} pkg={} fw_txbuf_off={} h2cq "
      "head=0x{:x} read=0x{:x}{})",
      rfe, is_2t2r ? "2T2R" : "1T1R", cut, package, 56, head, read,
      head == read ? " CONSUMED" : " PENDING");
  return true;
}

bool HalmacJaguar2MacInit::mdio_write(uint8_t address, uint16_t data, bool gen1) {
  // Data, address and page must be set before bit 5 of 0x03F8 starts the write. Address 0x2A
  // splits into 0x0A and the upper page, so generation 2 puts 2 + 1 = 3 into 0x03FB. The chip
  // clears bit 5 when done, and the wait is about 200 us.
  w16(0x03F4, data);
  w8(0x03F8, uint8_t(address & 0x1F));
  w8(0x03FB, uint8_t((gen1 ? 0 : 2) | (address >= 32 ? 1 : 0)));
  w32(0x03F8, r32(0x03F8) | 0x20);
  for (int i = 0; i < 20; ++i) {
    if ((r8(0x03F8) & 0x20) == 0) return true;
    quarnell::clock().sleep_for(std::chrono::microseconds(10));
  }
  logger->warn("Jaguar2: PCIe MDIO write 0x{:02x} did not complete (non-fatal)", address);
  return false;
}

// An RTL8822B of another cut gets no rows and returns true. Cut 2 gets ten rows per generation,
// and a variant other than the RTL8822B a single one.
bool HalmacJaguar2MacInit::pcie_phy_cfg(uint8_t cut) {
  int written = 0;
  int timed_out = 0;
  auto row = [&](uint8_t address, uint16_t data, bool gen1) {
    ++written;
    // A timeout is counted and the next row is still tried, so one bad row does not leave the rest
    // unwritten.
    if (!mdio_write(address, data, gen1)) ++timed_out;
  };
  if (!is_8822b()) {
    row(0x09, 0x6380, true);
  } else if ((cut & 7) == 2) {
    for (const MdioRow& r : kMdioGen1) row(r.address, r.data, true);
    for (const MdioRow& r : kMdioGen2) row(r.address, r.data, false);
  }
  logger->info("Jaguar2: PCIe MDIO cfg (cut={}): {} rows written, {} timed out", cut, written,
               timed_out);
  return timed_out == 0;
}

}  // namespace jaguar2
