/*
 * Plays the driver's side of a Jaguar3 bring-up against whatever port it is given. bring_up is the
 * whole path: power, efuse, firmware, MAC, baseband and RF tables, then the first firmware
 * commands, each stage relying on the ones before it. Register traffic goes through rd and wr,
 * which count transfers and fail the test on a short one. Waits go through poll and pause_us,
 * which record what they did so that a test can check it afterwards. The reserved-page boundary
 * and the H2C box number carry over from one call to the next.
 */
#include "j3_host.h"

#include "driver/clock.h"
#include "driver/jaguar3/firmware_jaguar3.h"
#include "driver/jaguar3/tables_jaguar3.h"
#include "tests/sim/standin/jaguar3_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace sim::chip::testing {

// Rows are address, command, mask and value, run in order by run_pwr_seq: command 0 is a masked
// byte write, 1 a poll. Near the middle, bit 0 of 0x0005 is set and the next row waits until it
// reads back clear.
const std::vector<PwrRow> kPwrOn = {
    {0x002E, 0, 0x04, 0x04}, {0x002D, 0, 0x01, 0x00}, {0x007F, 0, 0x80, 0x00}, {0x004A, 0, 0x01, 0x00},
    {0x0005, 0, 0x18, 0x00}, {0x0000, 0, 0x20, 0x00}, {0x0005, 0, 0x1C, 0x00}, {0x0006, 1, 0x02, 0x02},
    {0xFF1A, 0, 0xFF, 0x00}, {0x002E, 0, 0x08, 0x00}, {0x0006, 0, 0x01, 0x01}, {0x0005, 0, 0x18, 0x00},
    {0x1018, 0, 0x04, 0x04}, {0x0005, 0, 0x01, 0x01}, {0x0005, 1, 0x01, 0x00}, {0x001F, 0, 0xC0, 0x80},
    {0x00EF, 0, 0xC0, 0x80}, {0x1045, 0, 0x10, 0x10}, {0x0010, 0, 0x04, 0x04}, {0x1064, 0, 0x02, 0x02},
};

// The same row format. Bit 1 of 0x0005 is set and then polled until clear, and the last row leaves
// 0x08 in the 0x18 field that kPwrOn clears again.
const std::vector<PwrRow> kPwrOff = {
    {0x0093, 0, 0x08, 0x00}, {0x001F, 0, 0xFF, 0x00}, {0x00EF, 0, 0xFF, 0x00}, {0x1045, 0, 0x10, 0x00},
    {0xFF1A, 0, 0xFF, 0x30}, {0x0049, 0, 0x02, 0x00}, {0x0006, 0, 0x01, 0x01}, {0x0002, 0, 0x02, 0x00},
    {0x0005, 0, 0x02, 0x02}, {0x0005, 1, 0x02, 0x00}, {0x0000, 0, 0x20, 0x20}, {0x0007, 0, 0xFF, 0x00},
    {0x0067, 0, 0x20, 0x00}, {0x004A, 0, 0x01, 0x00}, {0x0081, 0, 0xC0, 0x00}, {0x0090, 0, 0x02, 0x00},
    {0x0005, 0, 0x18, 0x08},
};

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The shift that lines a value up with its mask: 0xF000 gives 12. Zero is caught first because
// __builtin_ctz(0) is undefined.
int lowest_bit(uint32_t mask) { return mask == 0 ? 0 : __builtin_ctz(mask); }

}  // namespace

// XOR of the descriptor's little-endian halfwords. Halfword 14, bytes 28 and 29, is left out
// because the sum itself is stored there, so the result is the same before and after storing it.
// The caller must supply 48 bytes plus 8 per unit in the low five bits of byte 7.
uint16_t j3_checksum(uint8_t const* desc) {
  const int pad = (desc[7] & 0x1F);
  uint16_t x = 0;
  for (int k = 0; k < 24 + 4 * pad; ++k) {
    if (k == 14) continue;
    x ^= uint16_t(desc[2 * k] | desc[2 * k + 1] << 8);
  }
  return x;
}

std::vector<uint8_t> reserved_page_frame(uint8_t const* data, size_t n, bool beacon) {
  std::vector<uint8_t> f(48 + n, 0);
  // The length sits in the low 16 bits with the descriptor size above it, so n must stay below
  // 65536. For n = 4096 the word is 0x04301000, or 0x85301000 as a beacon.
  put32(&f[0], uint32_t(n) | 48u << 16 | 1u << 26 | (beacon ? (1u << 24 | 1u << 31) : 0u));
  put32(&f[4], 0x10u << 8);
  put32(&f[12], 0x00000500);
  if (beacon) put32(&f[32], 1u << 15);
  // Summed last, once every other descriptor field is in place.
  const uint16_t sum = j3_checksum(f.data());
  f[28] = uint8_t(sum);
  f[29] = uint8_t(sum >> 8);
  std::copy(data, data + n, f.begin() + 48);
  return f;
}

// ---------------------------------------------------------------- registers

uint32_t J3Host::rd(uint32_t addr, int len) {
  // Zeroed so that a 1- or 2-byte read comes back zero-extended. len must not exceed 4.
  uint8_t b[4] = {0, 0, 0, 0};
  ++reads;
  const int r = port_.read(addr, b, uint16_t(len));
  EXPECT_EQ(r, len) << "read of 0x" << std::hex << addr;
  return r == len ? get32(b) : 0;
}

void J3Host::wr(uint32_t addr, uint32_t value, int len) {
  uint8_t b[4];
  put32(b, value);
  ++writes;
  const int r = port_.write(addr, b, uint16_t(len));
  EXPECT_EQ(r, len) << "write of 0x" << std::hex << addr;
}

// Takes the value unshifted and moves it to the mask's lowest bit: mask 0xF0000 with value 5
// writes 0x50000 and keeps the other bits. A full mask skips the read, which also shows in the
// read count.
void J3Host::bb(uint32_t addr, uint32_t mask, uint32_t value) {
  if (mask == 0xFFFFFFFF) {
    wr(addr, value);
    return;
  }
  const uint32_t old = rd(addr);
  wr(addr, (old & ~mask) | ((value << lowest_bit(mask)) & mask));
}

uint32_t J3Host::bb_get(uint32_t addr, uint32_t mask) { return (rd(addr) & mask) >> lowest_bit(mask); }

// Each RF register has a 4-byte slot in its path's window: register 0x18 is at 0x3C60 on path 0
// and 0x4C60 on path 1. RF values are 20 bits wide.
uint32_t J3Host::rf_read(int path, uint8_t reg) {
  return rd((path == 0 ? 0x3C00u : 0x4C00u) + 4u * reg) & 0xFFFFF;
}

void J3Host::rf_write(int path, uint8_t reg, uint32_t mask, uint32_t value) {
  mask &= 0xFFFFF;
  const uint32_t window = (path == 0 ? 0x3C00u : 0x4C00u) + 4u * reg;
  // Register 0 is written through 0x1808 or 0x4108 instead of its window, though a partial mask
  // still reads the old content from the window.
  if (reg == 0) {
    const uint32_t content = mask == 0xFFFFF ? value : (rd(window) & ~mask) | ((value << lowest_bit(mask)) & mask);
    wr(path == 0 ? 0x1808 : 0x4108, content & 0xFFFFF);
    return;
  }
  bb(window, mask, value);
}

// ---------------------------------------------------------------- polls

int J3Host::poll(std::string const& what, int max_reads, std::function<bool()> const& done) {
  // Returns the number of the try that succeeded, from 1, or 0 when the budget ran out. There is
  // no pause between tries, so the budget counts tries, not time.
  for (int k = 1; k <= max_reads; ++k) {
    if (done()) {
      polls.push_back({what, k});
      return k;
    }
  }
  polls.push_back({what, 0});
  return 0;
}

// Goes on after a slow poll so that each one is reported. A poll that timed out is stored as 0 and
// fails here too.
bool J3Host::every_poll_first_read() const {
  bool all = true;
  for (auto const& p : polls) {
    if (p.reads != 1) {
      ADD_FAILURE() << p.what << " took " << (p.reads == 0 ? std::string("every read it had") : std::to_string(p.reads) + " reads");
      all = false;
    }
  }
  return all;
}

// Sleeps on quarnell::clock(), so the pause follows whichever clock is installed.
void J3Host::pause_us(int us) {
  ++pauses_us[uint32_t(us)];
  quarnell::clock().sleep_for(std::chrono::microseconds(us));
}

// ---------------------------------------------------------------- power

bool J3Host::run_pwr_seq(std::vector<PwrRow> const& rows, int max_polls) {
  // Stops at the first poll that fails for good, leaving the later rows unwritten.
  for (PwrRow const& r : rows) {
    if (r.cmd == 0) {
      const uint32_t old = rd(r.addr, 1);
      wr(r.addr, (old & ~uint32_t(r.mask)) | (r.value & r.mask), 1);
      continue;
    }
    auto matched = [&] { return (rd(r.addr, 1) & r.mask) == (r.value & r.mask); };
    char what[32];
    std::snprintf(what, sizeof what, "power poll 0x%04x", r.addr);
    if (poll(what, max_polls, matched) != 0) continue;
    if (usb_) return false;
    // Over PCIe a pulse of 0x0004 bit 3, then the same budget again.
    const uint32_t v = rd(0x0004, 1);
    wr(0x0004, v | 0x08, 1);
    wr(0x0004, v & 0xF7, 1);
    if (poll(std::string(what) + " after the pulse", max_polls, matched) == 0) return false;
  }
  return true;
}

// Runs the off sequence first and ignores its result; a timeout there shows only in polls. The on
// sequence alone decides the return value.
bool J3Host::power_on() {
  run_pwr_seq(kPwrOff, 2000);
  return run_pwr_seq(kPwrOn, 5000);
}

// ---------------------------------------------------------------- efuse

bool J3Host::efuse_byte_c(uint16_t addr, uint8_t& out) {
  // The address is 10 bits: 0x2CA puts 0xCA in 0x0031 and 2 in the low bits of 0x0032. Bit 7 of
  // 0x0033 is cleared last, then polled until the chip sets it to say the byte is ready in 0x0030.
  wr(0x0031, addr & 0xFF, 1);
  wr(0x0032, (rd(0x0032, 1) & 0xFC) | ((addr >> 8) & 0x03), 1);
  wr(0x0033, rd(0x0033, 1) & 0x7F, 1);
  if (poll("efuse byte", 1001, [&] { return (rd(0x0033, 1) & 0x80) != 0; }) == 0) {
    out = 0xFF;
    return false;
  }
  out = uint8_t(rd(0x0030, 1));
  return true;
}

// Expands the packed efuse into a map where untouched bytes stay 0xFF. A packet is a header and up
// to four 2-byte words for one 8-byte block: header 0x2E means block 2, word 0 only, so its data
// lands at offsets 16 and 17. A blank or unreadable header ends the walk.
std::vector<uint8_t> J3Host::logical_map_c(size_t len) {
  std::vector<uint8_t> map(len, 0xFF);
  size_t i = 0;
  while (i < 1024) {
    uint8_t h = 0xFF;
    if (!efuse_byte_c(uint16_t(i), h) || h == 0xFF) break;
    int block = 0;
    uint8_t en = 0;
    // Low bits 0x0F announce a second header byte that extends the block number: 0x4F then 0x2E
    // gives 2 | 2 << 3 = 18, offset 144, with word 0 present.
    if ((h & 0x1F) == 0x0F) {
      if (i == 1023) break;
      uint8_t h2 = 0xFF;
      if (!efuse_byte_c(uint16_t(i + 1), h2)) h2 = 0xFF;
      i += 2;
      if ((h2 & 0x0F) == 0x0F) continue;
      block = (h >> 5) | ((h2 >> 4) << 3);
      en = h2 & 0x0F;
    } else {
      block = h >> 4;
      en = h & 0x0F;
      i += 1;
    }
    for (int k = 0; k < 4; ++k) {
      // A set bit means the word is absent and takes no efuse space, so the cursor must not move.
      if (en & (1 << k)) continue;
      for (int b = 0; b < 2; ++b) {
        uint8_t v = 0xFF;
        if (i + size_t(b) < 1024 && !efuse_byte_c(uint16_t(i + size_t(b)), v)) v = 0xFF;
        const size_t at = size_t(8 * block + 2 * k + b);
        // Later packets overwrite earlier ones. Data beyond len is dropped, but the cursor still
        // passes it so the next header is found.
        if (at < len) map[at] = v;
      }
      i += 2;
    }
  }
  return map;
}

// Opens and closes access around efuse_byte_e reads. Switching off undoes the bits of 0x00A4,
// 0x0000 and 0x00CC in reverse order, with the same 1 ms pause between bits 14 and 15 of 0x0000.
void J3Host::efuse_power_e(bool on) {
  if (on) {
    wr(0x00CC, rd(0x00CC, 1) | 0x04, 1);
    wr(0x0000, rd(0x0000, 2) | 0x4000, 2);
    pause_us(1000);
    wr(0x0000, rd(0x0000, 2) | 0x8000, 2);
    wr(0x0000, rd(0x0000, 2) & 0xFEFF, 2);
    wr(0x00A4, rd(0x00A4) | 0x00080000);
  } else {
    wr(0x00A4, rd(0x00A4) & 0xFFF7FFFF);
    wr(0x0000, rd(0x0000, 2) | 0x0100, 2);
    wr(0x0000, rd(0x0000, 2) & 0x7FFF, 2);
    pause_us(1000);
    wr(0x0000, rd(0x0000, 2) & 0xBFFF, 2);
    wr(0x00CC, rd(0x00CC, 1) & 0xFB, 1);
  }
}

bool J3Host::efuse_byte_e(uint16_t addr, uint8_t& out, int max_polls) {
  // Puts the 11-bit address in bits 16 to 26 and clears bit 29, the ready bit polled next; 0x5C6
  // becomes 0x05C60000. The data byte comes from the same read that showed ready.
  wr(0x0030, (rd(0x0030) & 0xD8000000u) | uint32_t(addr & 0x7FF) << 16);
  uint32_t v = 0;
  if (poll("efuse byte", max_polls, [&] { return ((v = rd(0x0030)) & 0x20000000u) != 0; }) == 0) {
    out = 0xFF;
    return false;
  }
  out = uint8_t(v);
  return true;
}

// Unlike the other die's layout, each header here is two bytes and the first has 3 in its high
// nibble: 0x31 then 0x4E gives block 0x14 = 20, word 0 only, at offset 160.
std::vector<uint8_t> J3Host::logical_map_e(size_t len) {
  std::vector<uint8_t> map(len, 0xFF);
  efuse_power_e(true);
  size_t p = 0;
  int blanks = 0;
  while (p < 1024) {
    uint8_t h = 0xFF;
    // A failed read counts as a blank. Up to 63 blanks in a row are stepped over and the 64th ends
    // the walk; a packet resets the count.
    if (!efuse_byte_e(uint16_t(p), h) || h == 0xFF) {
      if (++blanks >= 64) break;
      ++p;
      continue;
    }
    if ((h & 0xF0) != 0x30) break;
    uint8_t h2 = 0xFF;
    if (p == 1023 || !efuse_byte_e(uint16_t(p + 1), h2)) h2 = 0xFF;
    const int block = ((h & 0x0F) << 4) | (h2 >> 4);
    const uint8_t en = h2 & 0x0F;
    p += 2;
    for (int k = 0; k < 4; ++k) {
      if (en & (1 << k)) continue;
      for (int b = 0; b < 2; ++b) {
        uint8_t v = 0xFF;
        if (p + size_t(b) < 1024 && !efuse_byte_e(uint16_t(p + size_t(b)), v)) v = 0xFF;
        const size_t at = size_t(8 * block + 2 * k + b);
        if (at < len) map[at] = v;
      }
      p += 2;
    }
    blanks = 0;
  }
  efuse_power_e(false);
  return map;
}

// ---------------------------------------------------------------- firmware

bool J3Host::send_fw_page(uint16_t page, uint8_t const* data, uint32_t n, bool beacon) {
  if (n == 0) return false;
  // Bit 15 written here is bit 7 of 0x0205, the one the poll below waits on.
  wr(0x0204, (page & 0x0FFFu) | 0x8000u, 2);
  const uint32_t saved_101 = rd(0x0101, 1);
  wr(0x0101, saved_101 | 0x01, 1);
  const uint32_t saved_422 = rd(0x0422, 1);
  if (!beacon) wr(0x0422, saved_422 & ~0x40u, 1);
  const std::vector<uint8_t> frame = reserved_page_frame(data, n, beacon);
  bool ok = port_.bulk_out(bulk_endpoint, frame.data(), frame.size()) == int(frame.size());
  if (ok) ok = poll("reserved page valid", 1000, [&] { return (rd(0x0205, 1) & 0x80) != 0; }) != 0;
  // Runs on failure as well, so the boundary, 0x0422 and 0x0101 are put back whatever happened to
  // the page.
  wr(0x0204, rsvd_boundary | 0x8000u, 2);
  wr(0x0422, saved_422, 1);
  wr(0x0101, saved_101, 1);
  return ok;
}

bool J3Host::download_firmware(uint8_t const* image, size_t len) {
  if (len < 64) return false;
  const uint32_t dmem_dest = get32(image + 32) & 0x7FFFFFFF, dmem = get32(image + 36), imem = get32(image + 48);
  const uint32_t emem = get32(image + 52), emem_dest = get32(image + 56) & 0x7FFFFFFF;
  const uint32_t imem_dest = get32(image + 60) & 0x7FFFFFFF;
  const bool with_emem = (image[24] & 0x10) && emem != 0;
  // The sections must fill the image exactly: a 64-byte header, then each section with 8 bytes
  // after it. With dmem 1000, imem 2000 and no emem, len must be 3080.
  if (len != 80u + dmem + imem + (with_emem ? emem + 8 : 0)) return false;
  // CPU off, the TX path prepared.
  wr(0x0003, rd(0x0003, 1) & ~0x04u, 1);
  wr(0x001D, rd(0x001D, 1) & ~0x01u, 1);
  const uint32_t s10d = rd(0x010D, 1), s100 = rd(0x0100, 1), s230 = rd(0x0230, 2), s550 = rd(0x0550, 1);
  wr(0x010D, 0xC0, 1);
  wr(0x0100, 0x05, 1);
  wr(0x1330, 0x80000000);
  const uint32_t held = rd(0x022C) | 0x80000000u;
  wr(0x0230, 0x0200, 2);
  wr(0x022C, held);
  wr(0x0550, (s550 & 0xE7) | 0x10, 1);
  wr(0x1082, rd(0x1082, 1) & 0xFE, 1);
  wr(0x1082, rd(0x1082, 1) | 0x01, 1);

  // Keeps only bits 11 to 13, which drops the section marks of an earlier download, so the check
  // for 0x50 further down sees this one alone.
  wr(0x0080, (rd(0x0080, 2) & 0x3800) | 0x0001, 2);
  auto to_mem = [&](uint8_t const* data, uint32_t dest, uint32_t length) {
    wr(0x1208, 0x02000000);
    // Each piece goes to reserved page 0 and is then copied on by DMA, so one copy must finish
    // before the next page is sent. A length of 10000 goes as 4096, 4096 and 1808.
    for (uint32_t done = 0; done < length;) {
      const uint32_t n = std::min<uint32_t>(4096, length - done);
      if (!send_fw_page(0, data + done, n)) return false;
      if (poll("DMA channel 0 idle", 1000, [&] { return (rd(0x1208) & 0x80000000u) == 0; }) == 0) return false;
      // The source offset 0x30 is 48, the descriptor's length, so the copy starts at the payload.
      wr(0x1200, 0x18780030);
      wr(0x1204, dest + done);
      // Bit 24 is set on every piece after the first: two full pieces write 0xA0001000 and then
      // 0xA1001000. Bit 31 is the busy bit polled before and after.
      wr(0x1208, 0xA0000000u | (done == 0 ? 0 : 0x01000000u) | (n & 0x3FFFF));
      if (poll("DMA channel 0 done", 1000, [&] { return (rd(0x1208) & 0x80000000u) == 0; }) == 0) return false;
      done += n;
    }
    const uint32_t v = rd(0x0080, 1);
    const bool imem_piece = dest < 0x00200000;
    // On an error only the lower bit of the section's pair is set, so the 0x50 test, which needs
    // the upper bits of both pairs, cannot pass.
    if (rd(0x1208) & 0x08000000u) {
      wr(0x0080, imem_piece ? (v & 0xE7) | 0x08 : (v & 0x9F) | 0x20, 1);
      return false;
    }
    wr(0x0080, v | (imem_piece ? 0x18u : 0x60u), 1);
    return true;
  };
  bool ok = to_mem(image + 64, dmem_dest, dmem + 8) && to_mem(image + 72 + dmem, imem_dest, imem + 8);
  if (ok && with_emem) ok = to_mem(image + 80 + dmem + imem, emem_dest, emem + 8);

  // Restores the saved registers whether or not the sections went in, before the CPU is started.
  wr(0x010D, s10d, 1);
  wr(0x0100, s100, 1);
  wr(0x1330, 0x80000000);
  wr(0x0230, s230, 2);
  wr(0x022C, held);
  wr(0x0550, s550, 1);
  if (ok) {
    wr(0x0210, 0x00000004);
    const uint32_t v = rd(0x0080, 2);
    if ((v & 0x50) == 0x50) {
      wr(0x0080, (v & 0xBFFE) | 0x4000, 2);
      wr(0x001D, rd(0x001D, 1) | 0x01, 1);
      wr(0x0003, rd(0x0003, 1) | 0x04, 1);
      // 0x78 comes from the two sections and 0x4000 from the write above; 0x8000 is never set
      // here, so it has to come from the chip.
      if (poll("firmware ready", 5000, [&] { return rd(0x0080, 2) == 0xC078; }) != 0) return true;
    }
  }
  // The failure path sets bit 2 of 0x0003 again, which was cleared at the start.
  wr(0x0080, rd(0x0080, 1) & ~0x01u, 1);
  wr(0x0003, rd(0x0003, 1) | 0x04, 1);
  return false;
}

// ---------------------------------------------------------------- MAC

void J3Host::pre_init_system_cfg() {
  // Runs before power_on. The bits it clears in 0x0002, 0x001F and 0x00EC are the ones
  // enable_bb_rf sets later.
  wr(0x001C, 0x00, 1);
  if (usb_ && rd(0x00FF, 1) == 0x20) wr(0xFE5B, rd(0xFE5B, 1) | 0x10, 1);
  wr(0x0064, rd(0x0064) | 0x30000000);
  wr(0x004C, rd(0x004C) & 0xF9FFFFFF);
  wr(0x0040, rd(0x0040) | 0x00000004);
  wr(0x0002, rd(0x0002, 1) & 0xFC, 1);
  wr(0x001F, rd(0x001F, 1) & 0xF8, 1);
  wr(0x00EC, rd(0x00EC) & 0xF8FFFFFF);
}

void J3Host::init_system_cfg(uint8_t cut) {
  wr(0x1080, rd(0x1080) | 0x00010100);
  wr(0x0003, rd(0x0003, 1) | 0xD8, 1);
  wr(0x1103, (rd(0x1103, 1) & 0xF0) | 0x0C, 1);
  if (const uint32_t v = rd(0x0080); v & 0x00100000) {
    wr(0x0080, v & 0xFFEFFFFF);
    wr(0x0040, rd(0x0040) & 0xFFF7FFFF);
  }
  if (cut == 1) wr(0x1018, rd(0x1018, 1) & 0xF8, 1);
}

bool J3Host::init_mac_cfg() {
  wr(0x010C, usb_ ? 0xF5A0 : 0xC5A0, 2);
  wr(0x0100, 0x00, 1);
  wr(0x029C, rd(0x02A0, 2), 2);
  wr(0x0100, 0xFF, 1);
  wr(0x1330, 0x80000000);
  // From here on send_fw_page restores this boundary after each page.
  rsvd_boundary = 0x0792;
  wr(0x0230, 0x0040, 2);
  wr(0x0234, 0x0040, 2);
  wr(0x0238, 0x0040, 2);
  wr(0x023C, usb_ ? 0x0000 : 0x0040, 2);
  // The page counts add up to one less than the boundary on either bus: 3 * 0x40 + 0x6D1 over USB
  // and 4 * 0x40 + 0x691 over PCIe are both 0x791.
  wr(0x0240, usb_ ? 0x06D1 : 0x0691, 2);
  wr(0x022C, rd(0x022C) | 0x80000000u);
  for (uint32_t at : {0x0204u, 0x0424u, 0x0206u, 0x0456u}) wr(at, 0x0792, 2);
  wr(0x169C, 0x07CE, 2);
  wr(0x0422, rd(0x0422, 1) | 0x10, 1);
  wr(0x011C, 0x00005EFF);
  if (usb_) {
    wr(0x0208, (rd(0x0208, 1) & 0x0F) | 0x30, 1);
    wr(0x020B, 0x03, 1);
  }
  wr(0x020D, rd(0x020D, 1) | 0x02, 1);
  wr(0x0208, rd(0x0208, 1) | 0x01, 1);
  // Bit 0 of 0x0208 was set just above and clears when the chip is done. On a timeout the writes
  // below are skipped.
  if (poll("LLT auto-init", 1000, [&] { return (rd(0x0208, 1) & 0x01) == 0; }) == 0) return false;
  wr(0x0103, 0x00, 1);
  // Only the low 18 bits are replaced in these three registers.
  wr(0x0244, (rd(0x0244) & ~0x3FFFFu) | 0x3E100);
  wr(0x024C, (rd(0x024C) & ~0x3FFFFu) | 0x3E100);
  wr(0x0248, (rd(0x0248) & ~0x3FFFFu) | 0x3E500);
  return true;
}

void J3Host::init_usb_cfg() {
  const uint32_t mode = rd(0x00FF, 1) == 0x20 ? 0x0E : (rd(0xFE11, 1) & 0x03) == 1 ? 0x1E : 0x2E;
  wr(0x0290, mode, 1);
  wr(0x020C, rd(0x020C, 2) | 0x0200, 2);
  const uint32_t r283 = rd(0x0283, 1), r10c = rd(0x010C, 1);
  wr(0x0280, rd(0x0280) & 0xDFFFFFFF);
  wr(0x010C, r10c | 0x04, 1);
  wr(0x0283, r283 & 0x7F, 1);
  wr(0x0280, 0x2003, 2);
}

void J3Host::enable_bb_rf() {
  wr(0x0002, rd(0x0002, 1) | 0x03, 1);
  wr(0x001F, rd(0x001F, 1) | 0x07, 1);
  wr(0x00EC, rd(0x00EC) | 0x07000000);
}

// Uses the four boxes in turn and writes word1 before word0. A box still busy after 30 reads is
// written anyway; the timeout shows only in polls.
void J3Host::send_h2c(uint32_t word0, uint32_t word1) {
  const int box = h2c_seq_ & 3;
  poll("H2C box " + std::to_string(box), 30, [&] { return (rd(0x01CC, 1) & (1u << box)) == 0; });
  wr(0x01F0 + 4u * uint32_t(box), word1);
  wr(0x01D0 + 4u * uint32_t(box), word0);
  h2c_seq_ = uint8_t((h2c_seq_ + 1) & 3);
}

// ---------------------------------------------------------------- tables

void J3Host::write_bb(uint32_t addr, uint32_t value) {
  // Table addresses 0xF9 to 0xFE are delays, not registers, and cause no transfer.
  switch (addr) {
    case 0xF9: pause_us(1); return;
    case 0xFA: pause_us(5); return;
    case 0xFB: pause_us(50); return;
    case 0xFC: pause_us(1000); return;
    case 0xFD: pause_us(5000); return;
    case 0xFE: pause_us(50000); return;
    default: wr(addr & 0xFFFF, value);
  }
}

void J3Host::write_rf(int path, uint32_t reg, uint32_t value) {
  // The delay codes differ from write_bb's: 0xFE is 100 us here but 50 ms there. Register 0 takes
  // the same detour as in rf_write.
  switch (reg) {
    case 0x00: wr(path == 0 ? 0x1808 : 0x4108, value & 0xFFFFF); return;
    case 0xFE: pause_us(100); return;
    case 0xFFE: pause_us(50000); return;
    case 0xFFFF: pause_us(1); return;
    default: wr((path == 0 ? 0x3C00u : 0x4C00u) + 4u * (reg & 0xFF), value & 0xFFFFF);
  }
}

// The walker picks the pairs that apply to this cut and rfe. Order matters: baseband, gain, then
// both RF paths, with bit 8 of 0x1C90 held clear while the RF tables are written. The count
// returned includes delay entries.
int J3Host::apply_tables(Die die, uint8_t cut, uint8_t rfe) {
  using standin_test::j3::walk;
  const standin_test::j3::Facts f{cut, rfe};
  const bool c = die == Die::c;
  int pairs = 0;
  auto bb_table = [&](uint32_t const* w, size_t n) {
    for (auto const& p : walk(w, n, f)) {
      write_bb(p.addr, p.value);
      ++pairs;
    }
  };
  bb_table(c ? array_mp_8822c_phy_reg : array_mp_8822e_phy_reg,
           c ? array_mp_8822c_phy_reg_len : array_mp_8822e_phy_reg_len);
  bb_table(c ? array_mp_8822c_agc_tab : array_mp_8822e_agc_tab,
           c ? array_mp_8822c_agc_tab_len : array_mp_8822e_agc_tab_len);
  bb(0x1C90, 0x100, 0);
  for (int path = 0; path < 2; ++path) {
    uint32_t const* w = path == 0 ? (c ? array_mp_8822c_radioa : array_mp_8822e_radioa)
                                  : (c ? array_mp_8822c_radiob : array_mp_8822e_radiob);
    const size_t n = path == 0 ? (c ? array_mp_8822c_radioa_len : array_mp_8822e_radioa_len)
                               : (c ? array_mp_8822c_radiob_len : array_mp_8822e_radiob_len);
    for (auto const& p : walk(w, n, f)) {
      write_rf(path, p.addr, p.value);
      ++pairs;
    }
  }
  bb(0x1C90, 0x100, 1);
  bb(0x1830, 0x20000000, 1);
  bb(0x4130, 0x20000000, 1);
  return pairs;
}

// ---------------------------------------------------------------- the whole chip bring-up

J3Host::BringUp J3Host::bring_up(Die die) {
  // A failed stage returns early with the fields filled so far; ok is set only at the very end.
  BringUp r;
  pre_init_system_cfg();
  if (!power_on()) return r;
  r.cut = uint8_t((rd(0x00F0) >> 12) & 0xF);
  uint8_t rfe = 0xFF;
  // Both maps are long enough to include offset 0xCA. A blank byte becomes 21 on die e and 0 on
  // the other; die e also treats 0 as blank.
  if (die == Die::e) {
    rfe = logical_map_e(359)[0xCA];
    if (rfe == 0xFF || rfe == 0) rfe = 21;
  } else {
    rfe = logical_map_c(320)[0xCA];
    if (rfe == 0xFF) rfe = 0;
  }
  r.rfe = rfe;
  init_system_cfg(r.cut);
  const std::vector<uint8_t> fw = die == Die::c ? std::vector<uint8_t>(array_mp_8822c_fw_nic, array_mp_8822c_fw_nic + array_mp_8822c_fw_nic_len)
                                                : std::vector<uint8_t>(array_mp_8822e_fw_nic, array_mp_8822e_fw_nic + array_mp_8822e_fw_nic_len);
  if (!download_firmware(fw.data(), fw.size())) return r;
  if (!init_mac_cfg()) return r;
  if (usb_) init_usb_cfg();
  enable_bb_rf();
  r.table_pairs = apply_tables(die, r.cut, r.rfe);
  if (die == Die::e) {
    // PA bias from the physical efuse.
    efuse_power_e(true);
    uint8_t v[4] = {0xFF, 0x0F, 0x0F, 0x0F};
    const uint16_t at[4] = {0x5C6, 0x5C5, 0x5C8, 0x5C7};
    for (int i = 0; i < 4; ++i) efuse_byte_e(at[i], v[i]);
    efuse_power_e(false);
    // The first byte decides for all four. A failed read also yields 0xFF, so it leaves the bias
    // registers alone too.
    if (v[0] != 0xFF) {
      bb(0x3D80, 0xF000, v[0] & 0x0F);
      bb(0x4D80, 0xF000, v[1] & 0x0F);
      bb(0x3D80, 0xF0000, v[2] & 0x0F);
      bb(0x4D80, 0xF0000, v[3] & 0x0F);
    }
  }
  // PHY parameters, then a baseband reset pulse.
  bb(0x180C, 0x3, 3);
  bb(0x180C, 0x10000000, 1);
  bb(0x410C, 0x3, 3);
  bb(0x410C, 0x10000000, 1);
  bb(0x1C3C, 0x3, 3);
  // All three writes build on this one read, so they differ only in bit 16 and leave it set
  // whatever it was before.
  const uint32_t v0 = rd(0x0000);
  wr(0x0000, v0 | 0x10000);
  wr(0x0000, v0 & ~0x10000u);
  wr(0x0000, v0 | 0x10000);
  // Calibration start values.
  bb(0x1CD0, 1u << 28, 1);
  bb(0x1CD0, 1u << 29, 1);
  bb(0x1CD0, 1u << 30, 1);
  bb(0x1CD0, 1u << 31, 0);
  uint32_t const* cal = die == Die::c ? array_mp_8822c_cal_init : array_mp_8822e_cal_init;
  const uint32_t cal_words = die == Die::c ? array_mp_8822c_cal_init_len : array_mp_8822e_cal_init_len;
  // Address and value pairs; the bound skips an odd last word. Going through write_bb honours
  // delay entries.
  for (uint32_t i = 0; i + 1 < cal_words; i += 2) write_bb(cal[i], cal[i + 1]);
  // The firmware commands of the bring-up: power mode, coexistence query,
  // TDMA off.
  send_h2c(0x01000020, 0x00000C00);
  send_h2c(0x00000161, 0);
  send_h2c(0x00000060, 0);
  r.ok = true;
  return r;
}

}  // namespace sim::chip::testing
