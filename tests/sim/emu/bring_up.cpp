/*
 * Takes an RTL8822B from power-up to receiving by register reads and writes and bulk-out
 * transfers, in the order run() sets. Power, firmware download and MAC setup come first, then the
 * efuse, the firmware's parameters, the PHY tables and the calibrations. Steps share state: the
 * version decides cuts and path counts, boundary is what send_page puts back, and h2c_seq numbers
 * the command packets. Waits go through BringUp::poll or are logged by hand, so polls shows how
 * many reads each one took, with 0 for a timeout.
 */
#include "tests/sim/emu/bring_up.h"

#include "driver/clock.h"
#include "driver/jaguar2/firmware_8822b.h"
#include "driver/jaguar2/tables_8822b.h"
#include "tests/sim/standin/phy_walker.h"

#include <algorithm>
#include <stdexcept>

namespace sim::emu {

namespace {

// Row commands as power_sequence runs them: W changes the masked bits, P waits for the masked bits
// to equal the value, D sleeps the value in milliseconds, E ends the table.
constexpr uint8_t W = 0, P = 1, D = 2, E = 3;

void pause_us(int64_t us) { quarnell::clock().sleep_for(std::chrono::microseconds(us)); }

// Position of a mask's lowest set bit, for example 14 for 0x7C000. A zero mask gives 32, which is
// no valid shift for a 32-bit value, so bb_set and rf_set deal with that mask before they shift.
int lowest_bit(uint32_t mask) {
  int s = 0;
  while (s < 32 && ((mask >> s) & 1) == 0) ++s;
  return s;
}

// A reserved page's 48-byte TX descriptor: its checksum is the XOR of the
// sixteen half-words of the first 32 bytes, taken with the field 0.
void checksum(uint8_t* desc) {
  // The field is half-word 14 of the sum itself. The other fields of the first 32 bytes must be
  // final before the call, or the stored sum goes stale.
  desc[28] = desc[29] = 0;
  uint16_t x = 0;
  for (int k = 0; k < 16; ++k) x ^= uint16_t(desc[2 * k] | desc[2 * k + 1] << 8);
  desc[28] = uint8_t(x);
  desc[29] = uint8_t(x >> 8);
}

}  // namespace

// Each row is address, command, mask, value. Row {0x0005, W, 0x98, 0x00} clears bits 3, 4 and 7 of
// 0x0005 and keeps the rest. Order matters: the poll of 0x0005 for bit 0 to clear comes right
// after the row that sets it.
const std::vector<PowerRow> kPowerOn = {
    {0x004A, W, 0x01, 0x00}, {0x0005, W, 0x98, 0x00}, {0xFF0A, W, 0xFF, 0x00}, {0xFF0B, W, 0xFF, 0x00},
    {0x0012, W, 0x02, 0x00}, {0x0012, W, 0x01, 0x01}, {0x0020, W, 0x01, 0x01}, {0x0001, D, 0x00, 1},
    {0x0000, W, 0x20, 0x00}, {0x0005, W, 0x1C, 0x00}, {0x0006, P, 0x02, 0x02}, {0xFF1A, W, 0xFF, 0x00},
    {0x0006, W, 0x01, 0x01}, {0x0005, W, 0x80, 0x00}, {0x0005, W, 0x18, 0x00}, {0x10C3, W, 0x01, 0x01},
    {0x0005, W, 0x01, 0x01}, {0x0005, P, 0x01, 0x00}, {0x0020, W, 0x08, 0x08}, {0x10A8, W, 0xFF, 0x00},
    {0x10A9, W, 0xFF, 0xEF}, {0x10AA, W, 0xFF, 0x0C}, {0x0029, W, 0xFF, 0xF9}, {0x0024, W, 0x04, 0x00},
    {0x00AF, W, 0x20, 0x20}, {0x0000, E, 0x00, 0x00},
};

const std::vector<PowerRow> kPowerOff = {
    {0x0093, W, 0xFF, 0xC4}, {0x001F, W, 0xFF, 0x00}, {0x00EF, W, 0xFF, 0x00}, {0xFF1A, W, 0xFF, 0x30},
    {0x0049, W, 0x02, 0x00}, {0x0006, W, 0x01, 0x01}, {0x0002, W, 0x02, 0x00}, {0x10C3, W, 0x01, 0x00},
    {0x0005, W, 0x02, 0x02}, {0x0005, P, 0x02, 0x00}, {0x0020, W, 0x08, 0x00}, {0x0000, W, 0x20, 0x20},
    {0x0007, W, 0xFF, 0x20}, {0x0067, W, 0x20, 0x00}, {0x004A, W, 0x01, 0x00}, {0x0081, W, 0xC0, 0x00},
    {0x0005, W, 0x18, 0x08}, {0x0090, W, 0x02, 0x00}, {0x0000, E, 0x00, 0x00},
};

int BringUp::poll(std::string what, uint32_t addr, int len, uint32_t mask, uint32_t want, int tries, unsigned gap_us) {
  // The qualified name picks the free function; a plain poll would find this member instead.
  const int reads = sim::emu::poll(reg_, addr, len, mask, want, tries, gap_us);
  polls.push_back({std::move(what), reads});
  return reads;
}

uint8_t BringUp::chip_id() { return uint8_t(r8(0x00FC)); }

void BringUp::power_sequence(std::vector<PowerRow> const& table, int tries, bool fatal) {
  for (PowerRow const& row : table) {
    if (row.cmd == E) return;
    if (row.cmd == W) {
      // Value bits outside the mask are dropped, and register bits outside it are written back as
      // read.
      w8(row.addr, (r8(row.addr) & ~uint32_t(row.mask)) | (row.value & row.mask));
    } else if (row.cmd == D) {
      if (row.value > 0) pause_us(int64_t(row.value) * 1000);
    } else {
      char what[32];
      std::snprintf(what, sizeof what, "power 0x%04x", row.addr);
      // Only a timed-out poll can throw, and only when fatal is set; otherwise the table runs on
      // to its next row.
      if (poll(what, row.addr, 1, row.mask, row.value & row.mask, tries, 10) == 0 && fatal) {
        throw std::runtime_error("Jaguar2: power-on poll timeout (chip not responding)");
      }
    }
  }
}

// The power-off table goes first, so a chip left running starts from the off state. Its timeouts,
// 2000 reads 10 us apart, are tolerated, while a timeout in the power-on table throws.
void BringUp::power_on() {
  power_sequence(kPowerOff, 2000, false);
  power_sequence(kPowerOn, 5000, true);
}

// Splits one register into fields and keeps them in version for later steps. A word of 0x08002000
// gives cut 2, fab 0 and two paths. A fab field of 3 is stored as 0.
ChipVersion BringUp::chip_version() {
  const uint32_t v = r32(0x00F0);
  version.cut = uint8_t((v >> 12) & 0xF);
  const uint8_t fab = uint8_t((v >> 18) & 3);
  version.fab = fab == 3 ? 0 : fab;
  version.two_paths = (v >> 27) & 1;
  version.test_chip = (v >> 23) & 1;
  return version;
}

// Reads one physical efuse byte. The 10-bit address is split, 0x123 going out as 0x23 and 1, and
// clearing bit 7 of 0x0033 comes last because the poll then waits for that bit to return. On a
// timeout out is 0xFF, the same as a blank byte.
bool BringUp::efuse_byte(uint16_t addr, uint8_t& out) {
  w8(0x0031, addr & 0xFF);
  w8(0x0032, (r8(0x0032) & 0xFC) | ((addr >> 8) & 0x03));
  w8(0x0033, r8(0x0033) & 0x7F);
  // The first read at once, then up to a thousand a millisecond apart.
  if (poll("efuse byte", 0x0033, 1, 0x80, 0x80, 1001, 1000) == 0) {
    out = 0xFF;
    return false;
  }
  out = uint8_t(r8(0x0030));
  return true;
}

// Unpacks the 1024-byte physical efuse into the 512-byte logical map. A header names an 8-byte
// block and which of its four words follow. Bytes that no section names stay 0xFF, and a later
// section for the same block overwrites an earlier one.
std::array<uint8_t, 512> BringUp::efuse_map() {
  std::array<uint8_t, 512> map;
  map.fill(0xFF);
  auto byte = [&](uint32_t at) {
    uint8_t b = 0xFF;
    efuse_byte(uint16_t(at), b);
    return b;
  };
  uint32_t at = 0;
  while (at < 1024) {
    const uint8_t h = byte(at);
    if (h == 0xFF) break;
    uint32_t block = 0, enables = 0, data = 0;
    // Low five bits of 0x0F mark a two-byte header. With 0x2F and 0x1C the block is 1 | 8 = 9, at
    // logical byte 72, and the mask 0xC says words 0 and 1 follow.
    if ((h & 0x1F) == 0x0F) {
      const uint8_t h2 = byte(at + 1);
      // All four words are absent, so there is no data to step over beyond the two header bytes.
      if ((h2 & 0x0F) == 0x0F) {
        at += 2;
        continue;
      }
      block = uint32_t((h & 0xE0) >> 5) | uint32_t((h2 & 0xF0) >> 1);
      enables = h2 & 0x0F;
      data = at + 2;
    } else {
      // A one-byte header of 0x5E means block 5 with only word 0 present, which fills map bytes 40
      // and 41.
      block = h >> 4;
      enables = h & 0x0F;
      data = at + 1;
    }
    for (uint32_t k = 0; k < 4; ++k) {
      // A set bit means the word is absent. It takes no efuse bytes, so data must not advance.
      if ((enables >> k) & 1) continue;
      const uint8_t lo = byte(data), hi = byte(data + 1);
      data += 2;
      const uint32_t to = block * 8 + 2 * k;
      // A two-byte header can name blocks up to 127, past the end of the map. Such bytes are
      // dropped but were still read and counted, so the next header is found at the right place.
      if (to < map.size()) map[to] = lo;
      if (to + 1 < map.size()) map[to + 1] = hi;
    }
    at = data;
  }
  return map;
}

// Both directions touch the same bits of the same three registers. run() has them off from
// pre_init_system_cfg until the firmware, MAC and USB setup are done.
void BringUp::enable_bb_rf(bool on) {
  if (on) {
    w8(0x0002, r8(0x0002) | 0x03);
    w8(0x001F, r8(0x001F) | 0x07);
    w32(0x00EC, r32(0x00EC) | 0x07000000u);
  } else {
    w8(0x0002, r8(0x0002) & 0xFC);
    w8(0x001F, r8(0x001F) & 0xF8);
    w32(0x00EC, r32(0x00EC) & 0xF8FFFFFFu);
  }
}

void BringUp::pre_init_system_cfg() {
  w8(0x001C, 0x00);
  if (r8(0x00FF) == 0x20) w8(0xFE5B, r8(0xFE5B) | 0x10);
  w32(0x0064, r32(0x0064) | 0x30000000u);
  w32(0x004C, r32(0x004C) & 0xF9FFFFFFu);
  w32(0x0040, r32(0x0040) | 0x00000004u);
  enable_bb_rf(false);
}

void BringUp::init_system_cfg(uint8_t cut) {
  w32(0x1080, r32(0x1080) | 0x00010000u);
  // Sets bits 3, 4, 6 and 7 and leaves bit 2 as it is; download_firmware clears and sets that one
  // around the firmware's start.
  w8(0x0003, r8(0x0003) | 0xD8);
  const uint32_t v = r32(0x0080);
  if (v & 0x00100000u) {
    w32(0x0080, v & ~0x00100000u);
    w32(0x0040, r32(0x0040) & 0xFFF7FFFFu);
  }
  if (cut == 1) w8(0x1018, r8(0x1018) & 0xF8);
}

// The command goes out first, and the data register is read only once the ready bit is up. On a
// timeout out keeps its old value.
bool BringUp::coex_read(uint16_t addr, uint32_t& out, int tries) {
  w32(0x1700, 0x800F0000u | addr);
  if (poll("coex ready", 0x1703, 1, 0x20, 0x20, tries) == 0) return false;
  out = r32(0x1708);
  return true;
}

// The order is the reverse of coex_read: the command word starts the write, so the value must
// already be in 0x1704 and the interface ready.
bool BringUp::coex_write(uint16_t addr, uint32_t value, int tries) {
  w32(0x1704, value);
  if (poll("coex ready", 0x1703, 1, 0x20, 0x20, tries) == 0) return false;
  w32(0x1700, 0xC00F0000u | addr);
  return true;
}

// Sends one reserved page: a 48-byte descriptor, optional padding, then the data. The registers it
// changes are put back on failure too, so a caller can simply stop. Empty data is refused before
// anything is written.
bool BringUp::send_page(uint16_t page, uint8_t const* data, size_t len) {
  if (len == 0) return false;
  w16(0x0204, (page & 0x0FFFu) | 0x8000u);
  const uint32_t saved_101 = r8(0x0101);
  w8(0x0101, saved_101 | 0x01);
  const uint32_t saved_422 = r8(0x0422);
  w8(0x0422, saved_422 & ~0x40u);
  // Keeps the transfer from being a whole number of 512-byte USB packets, which could not mark its
  // own end by a short packet. A length of 464 would make 512, so 8 bytes are added; 4096 makes
  // 4144 and needs none.
  const size_t pad = (48 + len) % 512 == 0 ? 8 : 0;
  std::vector<uint8_t> buf(48 + pad + len, 0);
  put32(&buf[0], uint32_t(len) | uint32_t(48 + pad) << 16);
  put32(&buf[4], 0x10u << 8 | (pad ? 1u << 24 : 0u));
  checksum(buf.data());
  std::copy(data, data + len, buf.begin() + long(48 + pad));
  const int sent = reg_.bulk_out(out_, buf.data(), buf.size(), 1000);
  bool ok = sent == int(buf.size());
  // Bit 7 of 0x0205 is bit 15 of the half-word written above, and it is waited for only when the
  // whole buffer went out.
  if (ok) ok = poll("beacon valid", 0x0205, 1, 0x80, 0x80, 1000, 10) > 0;
  // The page number goes back to boundary and not to a value read before, so boundary must match
  // the MAC's setting once init_mac_cfg has run.
  w16(0x0204, boundary | 0x8000u);
  w8(0x0422, saved_422);
  w8(0x0101, saved_101);
  return ok;
}

// Copies inside the chip. The engine must be idle before its addresses change, and 0x1208 is
// written last because it starts the copy. Bit 31 then drops when it is done. Bit 24 is set on
// every piece of a section but its first.
bool BringUp::iddma(uint32_t src, uint32_t dst, uint32_t len, bool first) {
  if (poll("iddma ready", 0x1208, 4, 0x80000000u, 0, 1000) == 0) return false;
  w32(0x1200, src);
  w32(0x1204, dst);
  w32(0x1208, 0xA0000000u | (first ? 0 : 0x01000000u) | (len & 0x3FFFF));
  return poll("iddma done", 0x1208, 4, 0x80000000u, 0, 1000) > 0;
}

bool BringUp::download_firmware(std::vector<uint8_t> const& fw) {
  if (fw.size() < 64) return false;
  const uint32_t dmem = le32(&fw[36]), imem = le32(&fw[48]), emem = le32(&fw[52]);
  const bool has_emem = (fw[24] & 0x10) != 0 && emem != 0;
  // The total is a 64-byte header plus each section with 8 bytes after it. Sizes of 1000 and 2000
  // without a third section need exactly 3080 bytes. The check comes before any register is
  // touched, and the section offsets below rely on it.
  if (fw.size() != uint64_t(dmem) + imem + (has_emem ? emem + 8 : 0) + 80) return false;
  uint32_t coex38 = 0;
  if (poll("coex ready", 0x1703, 1, 0x20, 0x20, 10000, 50) > 0) {
    w32(0x1700, 0x800F0038u);
    coex38 = r32(0x1708);
  }
  // These two bits are cleared while the memories are written. The boot step sets them again in
  // the opposite order, 0x001D before 0x0003.
  w8(0x0003, r8(0x0003) & ~0x04u);
  w8(0x001D, r8(0x001D) & ~0x01u);
  // Saved here and written back after the sections, whether or not the download worked.
  const uint32_t s10d = r8(0x010D), s100 = r8(0x0100), s230 = r16(0x0230), s22c = r32(0x022C), s550 = r8(0x0550);
  w8(0x010D, 0xC0);
  w8(0x0100, 0x05);
  w32(0x1330, 0x80000000u);
  w16(0x0230, 0x0200);
  // Bit 31 of 0x022C follows the page counts each time they are written, here, at the restore and
  // in init_mac_cfg.
  w32(0x022C, s22c | 0x80000000u);
  w8(0x0550, (s550 & 0xE7) | 0x10);
  w8(0x1082, r8(0x1082) & ~0x01u);
  w8(0x0009, r8(0x0009) & ~0x40u);
  w8(0x1082, r8(0x1082) | 0x01);
  w8(0x0009, r8(0x0009) | 0x40);

  // The sections into their memories by reserved pages and IDDMA.
  bool ok = true;
  // Bit 0 marks the download as open. The mask keeps only bits 11 to 13, so the section bits
  // tested later can only come from this download.
  w16(0x0080, (r16(0x0080) & 0x3800) | 0x0001);
  struct Section {
    size_t at;
    uint32_t dst, len;
  };
  const Section sections[] = {{64, le32(&fw[32]) & 0x7FFFFFFF, dmem + 8},
                              {64 + dmem + 8, le32(&fw[60]) & 0x7FFFFFFF, imem + 8},
                              {64 + dmem + 8 + imem + 8, le32(&fw[56]) & 0x7FFFFFFF, emem + 8}};
  for (int s = 0; s < (has_emem ? 3 : 2) && ok; ++s) {
    Section const& sec = sections[s];
    // Set once per section, before its first piece; the result is read from bit 27 after the last
    // one.
    w32(0x1208, r32(0x1208) | 0x02000000u);
    for (uint32_t done = 0; done < sec.len && ok; done += 4096) {
      const uint32_t size = std::min<uint32_t>(4096, sec.len - done);
      const uint32_t pad = (48 + size) % 512 == 0 ? 8 : 0;
      // The page lies in chip memory with its descriptor, so the copy starts after 48 bytes plus
      // the padding. The padding must be worked out as in send_page: a 464-byte piece starts at
      // 0x18780038. If the page fails, no copy is started.
      ok = send_page(0, &fw[sec.at + done], size) && iddma(0x18780000u + 48 + pad, sec.dst + done, size, done == 0);
    }
    if (!ok) break;
    const uint32_t r = r8(0x0080);
    if (r32(0x1208) & 0x08000000u) {
      w8(0x0080, sec.dst < 0x200000 ? (r & 0xE7) | 0x08 : (r & 0x9F) | 0x20);
      ok = false;
    } else {
      // A section below 0x200000 sets bits 3 and 4, any other sets bits 5 and 6. A failed one gets
      // only the lower bit of its pair.
      w8(0x0080, r | (sec.dst < 0x200000 ? 0x18u : 0x60u));
    }
  }
  w8(0x010D, s10d);
  w8(0x0100, s100);
  w32(0x1330, 0x80000000u);
  w16(0x0230, s230);
  w32(0x022C, s22c | 0x80000000u);
  w8(0x0550, s550);

  if (ok) {
    w32(0x0210, 0x00000004u);
    const uint32_t v = r16(0x0080);
    // 0x50 is the upper bit of both pairs, so a section of each kind must have arrived before the
    // firmware is started.
    ok = (v & 0x50) == 0x50;
    if (ok) {
      w16(0x0080, (v & 0xBFFE) | 0x4000);
      w8(0x001D, r8(0x001D) | 0x01);
      w8(0x0003, r8(0x0003) | 0x04);
      // 0xC078 is the four section bits, 0x78, with bit 14 written just above and bit 15, which
      // the host never writes here. The whole half-word must match, so bit 0 and bits 11 to 13
      // have to read 0.
      ok = poll("firmware boot", 0x0080, 2, 0xFFFF, 0xC078, 5001, 50) > 0;
    }
  }
  // After a failure bit 0 is taken back and bit 2 of 0x0003 set again, so the chip is not left in
  // download mode.
  if (!ok) {
    w8(0x0080, r8(0x0080) & ~0x01u);
    w8(0x0003, r8(0x0003) | 0x04);
  }
  if (poll("coex ready", 0x1703, 1, 0x20, 0x20, 10000, 50) > 0) {
    w32(0x1704, coex38);
    w32(0x1700, 0xC00F0038u);
  }
  return ok;
}

bool BringUp::init_mac_cfg() {
  // TRX: queues, reserved pages and the link-list table, H2C queue.
  w16(0x010C, 0xF5A0);
  // Bit 7 of 0x0601 is held clear while the queues and the link-list table are set up. It is put
  // back before the timeout return, so a failure does not leave it changed.
  const uint32_t r601 = r8(0x0601);
  if (r601 & 0x80) w8(0x0601, r601 & 0x7F);
  w8(0x0100, 0x00);
  w16(0x029C, r16(0x02A0));
  w8(0x0100, 0xFF);
  w32(0x1330, 0x80000000u);
  const uint16_t B = 1938, Q = 64, Ex = 0;
  // The public queue gets what the three 64-page queues and one spare page leave below the
  // boundary: 1938 - 192 - 0 - 1 = 1745.
  const uint16_t pub = uint16_t(B - 3 * Q - Ex - 1);
  w16(0x0230, Q);
  w16(0x0234, Q);
  w16(0x0238, Q);
  w16(0x023C, Ex);
  w16(0x0240, pub);
  w32(0x022C, r32(0x022C) | 0x80000000u);
  w16(0x169C, 1998);
  w8(0x0422, r8(0x0422) | 0x10);
  for (uint32_t at : {0x0204u, 0x0424u, 0x0206u, 0x0456u}) w16(at, B);
  w32(0x011C, 0x5EFF);
  w8(0x0208, (r8(0x0208) & 0x0F) | 0x30);
  w8(0x020B, 0x03);
  w8(0x020D, r8(0x020D) | 0x02);
  // Bit 0 starts the table's setup and clears itself when done, so the boundary registers above
  // must be written first.
  w8(0x0208, r8(0x0208) | 0x01);
  const bool llt = poll("llt", 0x0208, 1, 0x01, 0x00, 1000) > 0;
  if (r601 & 0x80) w8(0x0601, r8(0x0601) | 0x80);
  if (!llt) return false;
  w8(0x0103, 0x00);
  boundary = B;
  auto bits18 = [&](uint32_t at, uint32_t v) { w32(at, (r32(at) & ~0x3FFFFu) | (v & 0x3FFFF)); };
  // The queue covers 0x3E100 to 0x3E500. 0x0244 and 0x024C start out equal, and
  // send_fw_general_info looks for them to be equal again once its packets are consumed.
  bits18(0x0244, 0x3E100);
  bits18(0x024C, 0x3E100);
  bits18(0x0248, 0x3E100 + 0x400);
  w8(0x0254, (r8(0x0254) & 0xFC) | 0x01);
  w8(0x0254, r8(0x0254) | 0x04);
  w8(0x020D, r8(0x020D) | 0x80);

  w32(0x0024, r32(0x0024) & 0xFFCFFFFFu);
  w8(0x055C, 0x50);
  w8(0x0638, 0x50);
  // Protocol.
  w8(0x04BC, r8(0x04BC) & 0xBF);
  w8(0x0455, 0x70);
  w8(0x045E, r8(0x045E) | 0x04);
  w32(0x04C8, 0x202008FF);
  w16(0x04CE, 0x0801);
  for (uint32_t at : {0x1448u, 0x144Au, 0x144Cu, 0x144Eu}) w8(at, 0x06);
  w8(0x0480, r8(0x0480) | 0x20);
  // EDCA.
  w8(0x05B4, r8(0x05B4) & 0x8F);
  w16(0x0522, 0x0000);
  w8(0x051B, 0x09);
  w8(0x0512, 0x19);
  w32(0x0514, 0x10100E0A);
  w16(0x0502, 0x0186);
  w16(0x0506, 0x03BC);
  w32(0x0544, 0x001B0005);
  w16(0x055E, 0x3030);
  w8(0x0550, r8(0x0550) | 0x08);
  w32(0x0540, 0x00006404);
  w8(0x0558, 0x04);
  w8(0x0559, 0x02);
  w8(0x0521, r8(0x0521) & 0xEF);
  // WMAC.
  w32(0x0620, 0xFFFFFFFF);
  w32(0x0624, 0xFFFFFFFF);
  w32(0x06A0, 0x0FFFFFFF);
  w16(0x06A4, 0xFFFF);
  // A first value only; enable_rx replaces the whole register as the last part of run().
  w32(0x0608, 0xE400220E);
  w8(0x060C, 0x18);
  w8(0x0606, 0x30);
  w8(0x0605, 0x30);
  w8(0x066C, r8(0x066C) | 0x02);
  w8(0x0718, r8(0x0718) | 0x40);
  w32(0x07D8, 0x30810041);
  w8(0x07D4, 0x98);
  return true;
}

void BringUp::init_usb_cfg() {
  const uint32_t m = r8(0x00FF) == 0x20 ? 0x0E : (r8(0xFE11) & 3) == 1 ? 0x1E : 0x2E;
  w8(0x0290, m);
  w16(0x020C, r16(0x020C) | 0x0200);
  // Both are read before bit 29 of 0x0280 is cleared. 0x0283 is the top byte of that register, so
  // writing a back restores that bit to its earlier state and clears only bit 31.
  const uint32_t a = r8(0x0283), b = r8(0x010C);
  w32(0x0280, r32(0x0280) & 0xDFFFFFFFu);
  w8(0x010C, b | 0x04);
  w8(0x0283, a & 0x7F);
  w16(0x0280, r8(0x00FF) == 0x20 ? 0x0A03 : 0x2003);
}

bool BringUp::send_h2c(std::array<uint8_t, 32> const& packet) {
  std::vector<uint8_t> buf(80, 0);
  put32(&buf[0], 0x00000020);
  put32(&buf[4], 0x00001300);
  // The checksum is a constant because the only other nonzero half-words are fixed: 0x0020 ^
  // 0x1300 = 0x1320. Change a descriptor field and this must change with it.
  put32(&buf[28], 0x1320);
  std::copy(packet.begin(), packet.end(), buf.begin() + 48);
  return reg_.bulk_out(out_, buf.data(), buf.size(), 1000) == 80;
}

// Sends two command packets, each taking the next number from h2c_seq. False means that a transfer
// failed. Whether the chip took the packets is only noted in h2c_consumed, read after 5 ms, and
// does not change the result.
bool BringUp::send_fw_general_info(uint8_t rfe_type, bool two_paths, uint8_t cut, uint8_t package) {
  std::array<uint8_t, 32> general{};
  general[0] = 0x01;
  general[1] = 0xFF;
  general[2] = 0x0D;
  general[4] = 12;
  general[6] = h2c_seq++;
  general[10] = 0x38;
  if (!send_h2c(general)) return false;
  std::array<uint8_t, 32> phydm{};
  phydm[0] = 0x01;
  phydm[1] = 0xFF;
  phydm[2] = 0x11;
  phydm[4] = 16;
  phydm[6] = h2c_seq++;
  phydm[8] = rfe_type;
  phydm[9] = two_paths ? 2 : 4;
  phydm[10] = cut;
  phydm[11] = two_paths ? 0x33 : 0x11;
  phydm[13] = package;
  if (!send_h2c(phydm)) return false;
  pause_us(5000);
  h2c_consumed = (r32(0x0244) & 0x3FFFF) == (r32(0x024C) & 0x3FFFF);
  return true;
}

// The value is given unshifted: mask 0x30000000 with value 1 sets bit 28 and clears bit 29. A full
// mask skips the read, and a zero mask writes the old word back.
void BringUp::bb_set(uint32_t addr, uint32_t mask, uint32_t value) {
  if (mask == 0xFFFFFFFFu) {
    w32(addr, value);
    return;
  }
  const uint32_t old = r32(addr);
  w32(addr, mask == 0 ? old : ((value << lowest_bit(mask)) & mask) | (old & ~mask));
}

void BringUp::rf_write(int path, uint32_t reg, uint32_t value, bool pause) {
  // The radio tables use these two numbers for a 50 ms wait, so nothing is written for them.
  if (reg == 0xFE || reg == 0xFFE) {
    pause_us(50'000);
    return;
  }
  // One word carries the register number above 20 bits of data: register 0xEF with 0x80000 goes
  // out as 0x0EF80000.
  w32(path == 0 ? 0x0C90 : 0x0E90, (reg & 0xFF) << 20 | (value & 0xFFFFF));
  if (pause) pause_us(1);
}

// Each path's RF registers can be read through their own 1 KiB window, four bytes per register:
// path 1, register 0x18 is at 0x2C60.
uint32_t BringUp::rf_read(int path, uint32_t reg) {
  return r32(0x2800 + 0x400u * uint32_t(path) + ((4 * reg) & 0x3FF)) & 0xFFFFF;
}

// Unlike bb_set this does not cut the shifted value to the mask, so the value must fit its field
// or it spills into the bits above.
void BringUp::rf_set(int path, uint32_t reg, uint32_t mask, uint32_t value, bool pause) {
  if (mask == 0) return;
  uint32_t v = value;
  if (mask != 0xFFFFF) v = (rf_read(path, reg) & ~mask & 0xFFFFF) | (value << lowest_bit(mask));
  rf_write(path, reg, v, pause);
}

// Writes the tables chosen by cut and RFE type: baseband and AGC first, then one radio table per
// path. Bits 28 and 29 of 0x0808 are clear meanwhile and set again at the end. The result counts
// real writes, not the delay entries.
size_t BringUp::apply_tables(uint8_t cut, uint8_t rfe_type) {
  const standin_test::Facts facts{.cut = cut, .rfe = rfe_type, .interface = 2, .package = 0};
  bb_set(0x0808, 0x30000000u, 0);
  size_t pairs = 0;
  for (auto const& table : {standin_test::walk(array_mp_8822b_phy_reg, facts),
                            standin_test::walk(array_mp_8822b_agc_tab, facts)}) {
    for (auto const& [addr, value] : table) {
      // Addresses 0xF9 to 0xFE are waits of 1 us up to 50 ms, not registers.
      switch (addr) {
        case 0xF9: pause_us(1); break;
        case 0xFA: pause_us(5); break;
        case 0xFB: pause_us(50); break;
        case 0xFC: pause_us(1000); break;
        case 0xFD: pause_us(5000); break;
        case 0xFE: pause_us(50'000); break;
        default:
          w32(addr, value);
          pause_us(1);
          ++pairs;
      }
    }
  }
  int path = 0;
  for (auto const& table : {standin_test::walk(array_mp_8822b_radioa, facts),
                            standin_test::walk(array_mp_8822b_radiob, facts)}) {
    for (auto const& [addr, value] : table) {
      rf_write(path, addr, value);
      pairs += addr != 0xFE && addr != 0xFFE;
    }
    ++path;
  }
  bb_set(0x0808, 0x30000000u, 3);
  return pairs;
}

void BringUp::config_trx_mode(bool two_paths) {
  bb_set(0x0C08, 0xFFFF, 0x3231);
  if (two_paths) bb_set(0x0E08, 0xFFFF, 0x3231);
  bb_set(0x093C, 0x000C0000u, 3);
  bb_set(0x080C, 0x30000000u, 1);
  bb_set(0x080C, 0x40000000u, 1);
  bb_set(0x080C, 0xFF, two_paths ? 0x33 : 0x11);
  bb_set(0x0A04, 0xF0000000u, 8);
  bb_set(0x093C, 0xFFF00000u, 1);
  // Two paths fill bits 4 to 15 with 0x43, that is 3 in the low four and 4 above. One path puts 1
  // in the low four and 0 above.
  if (two_paths) {
    bb_set(0x0940, 0xFFF0, 0x43);
  } else {
    bb_set(0x0940, 0xF0, 1);
    bb_set(0x0940, 0xFF00, 0);
  }
  bb_set(0x19A8, 0xFFFFFFFFu, 0xD90A0000u);
  bb_set(0x0A2C, 1u << 22, 0);
  bb_set(0x0A2C, 1u << 18, 0);
  bb_set(0x0A04, 0x0F000000u, 0);
  bb_set(0x0808, 0xFF, two_paths ? 0x33 : 0x11);
  for (uint32_t at : {0x1904u, 0x0800u, 0x0850u}) {
    const uint32_t bit = at == 0x1904 ? 1u << 16 : at == 0x0800 ? 1u << 28 : 1u << 23;
    bb_set(at, bit, two_paths ? 1 : 0);
  }
  int tries = 0;
  bool held = false;
  // The write is repeated until RF 0x33 reads back as written, at most 100 times. A failure is
  // only logged as 0 and the setup goes on.
  while (!held && tries < 100) {
    ++tries;
    rf_write(0, 0xEF, 0x80000);
    rf_write(0, 0x33, 0x00001);
    pause_us(2);
    held = rf_read(0, 0x33) == 0x00001;
  }
  polls.push_back({"trx mode RF 0x33", held ? tries : 0});
  rf_write(0, 0xEF, 0x80000);
  rf_write(0, 0x33, 0x00001);
  rf_write(0, 0x3E, 0x00034);
  rf_write(0, 0x3F, 0x4080C);
  rf_write(0, 0xEF, 0x00000);
}

bool BringUp::lck() {
  // This preparation is done once per object, however often the calibration is repeated.
  if (!lck_prepared_) {
    lck_prepared_ = true;
    if (((rf_read(0, 0xC9) >> 5) & 7) != 1) {
      rf_set(0, 0xCA, 1u << 19, 0);
      rf_set(0, 0xB2, 0x7C000, 0x06);
    }
  }
  const uint32_t c00 = r32(0x0C00), e00 = r32(0x0E00);
  w32(0x0C00, 4);
  w32(0x0E00, 4);
  const int paths = version.two_paths ? 2 : 1;
  for (int p = 0; p < paths; ++p) rf_write(p, 0x00, 0x10000);
  // Read before the start bit is set, because this same value is written back afterwards to
  // restore the channel setting.
  const uint32_t r = rf_read(0, 0x18);
  rf_write(0, 0xC4, 0x01402);
  rf_write(0, 0x18, r | 0x8000);
  pause_us(100'000);
  int reads = 0;
  locked = false;
  // Bit 15 clears itself when the calibration is done. After the first 100 ms it is read up to
  // five times, 10 ms apart, and everything changed above is restored in either case.
  for (int k = 0; k < 5 && !locked; ++k) {
    if (k > 0) pause_us(10'000);
    ++reads;
    locked = (rf_read(0, 0x18) & 0x8000) == 0;
  }
  if (!locked) pause_us(10'000);
  polls.push_back({"lck RF 0x18 bit 15", locked ? reads : 0});
  rf_write(0, 0x18, r);
  rf_write(0, 0xC4, 0x81402);
  w32(0x0C00, c00);
  w32(0x0E00, e00);
  for (int p = 0; p < paths; ++p) rf_write(p, 0x00, 0x3FFFF);
  return locked;
}

bool BringUp::lok_one_shot(int path) {
  const uint32_t select = path == 0 ? 0xF8000008u : 0xF800000Au;
  const uint32_t p = path == 0 ? 0x10 : 0x20;
  // The path's LOK settings on 5 GHz; the calibration's RF writes do not
  // pause.
  w32(0x1B00, select);
  w32(0x1BCC, 9);
  w8(0x1B23, 0);
  w8(0x1B2B, 0x80);
  rf_write(path, 0x56, 0x5086C, false);
  rf_write(path, 0x8F, 0xA9C00, false);
  rf_set(path, 0xEF, 0x10, 1, false);
  rf_set(path, 0x33, 0x3, 1, false);
  // The one-shot with the coexistence grant held for WLAN.
  uint32_t saved = 0;
  // Either coexistence failure returns before the calibration starts and leaves lok_ok for this
  // path as it was.
  if (!coex_read(0x38, saved, 30000)) return false;
  if (!coex_write(0x38, (saved & ~0xFFFFu) | 0x7700, 30000)) return false;
  w32(0x1B00, 0xF8000008u | p);
  // The same word goes out twice, the second time with bit 0 set, which starts the run: 0xF8000018
  // then 0xF8000019 for path 0.
  w32(0x1B00, 0xF8000009u | p);
  pause_us(10);
  int reads = 0;
  bool found = false;
  while (!found && reads < 20000) {
    if (reads > 0) pause_us(10);
    ++reads;
    found = rf_read(path, 0x08) == 0x12345;
  }
  polls.push_back({path == 0 ? "lok marker A" : "lok marker B", found ? reads : 0});
  int clears = 0;
  bool clear = false;
  // The marker must be gone before the next run, which would otherwise find the old one at once
  // and report success.
  while (!clear && clears < 30000) {
    ++clears;
    rf_write(path, 0xEF, 0, false);
    rf_write(path, 0x08, 0, false);
    clear = rf_read(path, 0x08) == 0;
  }
  polls.push_back({path == 0 ? "lok clear A" : "lok clear B", clear ? clears : 0});
  // The saved grant goes back even when the marker never came.
  coex_write(0x38, saved, 30000);
  lok_ok[path] = found;
  return found;
}

void BringUp::enable_rx() {
  w16(0x0100, 0x06FF);
  w32(0x0608, 0xF000002F);
  bb_set(0x0C50, 0x7F, 0x40);
  bb_set(0x0E50, 0x7F, 0x40);
}

void BringUp::run() {
  // Checked before any register is written, so a different chip is left untouched.
  if (chip_id() != 0x0A) throw std::runtime_error("not an RTL8822B");
  pre_init_system_cfg();
  power_on();
  chip_version();
  init_system_cfg(version.cut);
  const std::vector<uint8_t> fw(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic + array_mp_8822b_fw_nic_len);
  if (!download_firmware(fw)) throw std::runtime_error("firmware DLFW failed");
  if (!init_mac_cfg()) throw std::runtime_error("init_mac_cfg failed");
  init_usb_cfg();
  enable_bb_rf(true);
  const std::array<uint8_t, 512> map = efuse_map();
  // 0xFF is a blank efuse byte, or one whose read timed out, and counts as type 0.
  rfe = map[0xCA] == 0xFF ? 0 : map[0xCA];
  if (!send_fw_general_info(rfe, version.two_paths, version.cut, 7)) throw std::runtime_error("H2C send failed");
  apply_tables(version.cut, rfe);
  config_trx_mode(version.two_paths);
  // The calibrations do not stop the bring-up. Their results stay in locked, lok_ok and polls for
  // the caller to check.
  lck();
  lok_one_shot(0);
  lok_one_shot(1);
  enable_rx();
}

}  // namespace sim::emu
