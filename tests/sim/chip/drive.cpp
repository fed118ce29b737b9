/*
 * Puts a chip into a streaming state and feeds it arbitrary input, for tests that check it
 * withstands whatever a host sends. One entry point loads code, ring data and a parameter block
 * through the SRAM window and the DDMA registers, the way a host would. The other two turn a byte
 * buffer into calls: a mix of transfers, pulls and queries, or bulk-OUT packets alone. They ignore
 * what the chip returns, so callers judge its state afterwards.
 */
#include "drive.h"

#include "standin_images.h"

#include <algorithm>
#include <vector>

namespace sim::chip::testing {

namespace {

void wr(Rtl8822b& chip, uint32_t addr, uint32_t v, int len) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
  chip.control_write(addr, b, uint16_t(len), 1000);
}

// The buffer starts as zeros, so bytes a short or failed read leaves out come back as 0.
uint32_t rd(Rtl8822b& chip, uint32_t addr, int len) {
  uint8_t b[4] = {0, 0, 0, 0};
  chip.control_read(addr, b, uint16_t(len), 1000);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Writes through the 4 KB window at 0x8000, whose page 0x0140 selects from address bits 12-23:
// 0x18781000 gives page 0x781. A chunk stops at the page end, so a full page goes out as eight
// chunks of 504 bytes and one of 64.
void sram_write(Rtl8822b& chip, uint32_t addr, uint8_t const* p, size_t len) {
  while (len > 0) {
    const size_t chunk = std::min({len, size_t(4096 - (addr & 0xFFF)), size_t(504)});
    wr(chip, 0x0140, (addr >> 12) & 0xFFF, 2);
    chip.control_write((addr & 0xFFF) | 0x8000, p, uint16_t(chunk), 1000);
    addr += uint32_t(chunk);
    p += chunk;
    len -= chunk;
  }
}

void ddma(Rtl8822b& chip, uint32_t src, uint32_t dst, uint32_t len) {
  uint8_t w[12];
  const uint32_t words[3] = {src, dst, len | 0x80000000u};
  for (int k = 0; k < 12; ++k) w[k] = uint8_t(words[k / 4] >> (8 * (k % 4)));
  chip.control_write(0x1200, w, 12, 1000);
  rd(chip, 0x1208, 4);
}

// Overwrites in place, low byte first; v must already reach at + 4.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// Random 16-bit addresses would seldom hit these registers, so addr() picks from this list in one
// case out of four.
constexpr uint16_t kInteresting[] = {
    0x0003, 0x0005, 0x001D, 0x0030, 0x0031, 0x0032, 0x0033, 0x0080, 0x00FC, 0x0100, 0x0140, 0x01CC,
    0x01D0, 0x01DC, 0x0204, 0x0205, 0x0208, 0x0244, 0x0248, 0x024C, 0x0290, 0x0294, 0x0424, 0x0568,
    0x0608, 0x07C0, 0x0910, 0x095C, 0x0C50, 0x0C90, 0x0E50, 0x0E90, 0x0F44, 0x1200, 0x1204, 0x1208,
    0x1700, 0x1703, 0x1704, 0x1708, 0x1B00, 0x1B08, 0x2800, 0x2860, 0x2C20, 0x2908, 0x8000, 0xFFFE,
};

}  // namespace

void start_test_stream(Rtl8822b& chip, bool live) {
  chip.preset_brought_up(36, 20);
  std::vector<uint8_t> const& fw = firmware();
  const uint32_t dmem = uint32_t(fw[0x24]) | uint32_t(fw[0x25]) << 8 | uint32_t(fw[0x26]) << 16;
  // Skips the 72-byte header and the data part, whose size is the 24-bit number at 0x24, and keeps
  // the 560 bytes that follow; the stream image is appended right behind them.
  std::vector<uint8_t> joined(fw.begin() + 72 + dmem, fw.begin() + 72 + dmem + 560);
  joined.insert(joined.end(), stream_image().begin(), stream_image().end());
  // This bit and the one in 0x001D stay clear while code and data are replaced, and are set again
  // at the very end in reverse order.
  wr(chip, 0x0003, rd(chip, 0x0003, 1) & 0xFB, 1);
  wr(chip, 0x001D, rd(chip, 0x001D, 1) & 0xFE, 1);
  sram_write(chip, 0x18781000, joined.data(), joined.size());
  ddma(chip, 0x18781000, 0, uint32_t(joined.size()));
  wr(chip, 0x0100, rd(chip, 0x0100, 2) | 0x8A, 2);
  wr(chip, 0x0608, rd(chip, 0x0608, 4) | 0x00080000u, 4);
  wr(chip, 0x0290, 0x0E, 1);
  wr(chip, 0x095C, (1u << 5) | (4u << 8) | 3u, 4);
  std::vector<uint8_t> ring(65536);
  // The i >> 8 term makes each 256-byte block differ from the one before: byte 0 is 0 and byte 256
  // is 1.
  for (size_t i = 0; i < ring.size(); ++i) ring[i] = uint8_t(i * 7 + (i >> 8));
  sram_write(chip, 0x187A0000, ring.data(), ring.size());
  sram_write(chip, 0x187B0000, ring.data(), ring.size());
  std::vector<uint8_t> trailer(192, 0);
  trailer[0] = 0xA8;
  trailer[3] = 0x80;
  trailer[11] = 0x10;
  sram_write(chip, 0x18701000, trailer.data(), trailer.size());
  std::vector<uint8_t> dmem_block(0x180, 0);
  put32(dmem_block, 0x14, live ? 1 : 0);
  put32(dmem_block, 0x18, 1024);
  put32(dmem_block, 0x1C, 20);
  put32(dmem_block, 0x20, 0x80003FE0u);
  put32(dmem_block, 0x34, 179);
  for (uint32_t r = 0; r < 2; ++r) {
    const uint32_t base = r == 0 ? 0xB87A0000u : 0xB87B0000u;
    put32(dmem_block, 0x100 + 64 * r, base);
    // Four pointers per ring, 0x3FE0 apart. The last begins at 0x68 + 3 * 0x3FE0 = 0xC008, and a
    // piece of that size ends at 0xFFE8, still inside the 64 KB ring.
    for (uint32_t p = 0; p < 4; ++p) put32(dmem_block, 0x104 + 64 * r + 8 * p, base + 0x68 + p * 0x3FE0);
  }
  sram_write(chip, 0x1878F000, dmem_block.data(), dmem_block.size());
  ddma(chip, 0x1878F000, 0x201000, uint32_t(dmem_block.size()));
  wr(chip, 0x001D, rd(chip, 0x001D, 1) | 0x01, 1);
  wr(chip, 0x0003, rd(chip, 0x0003, 1) | 0x04, 1);
}

// Once the data runs out byte() gives 0, so an operation begun on the last bytes still completes.
// Returns the number of operations, at most 4096.
size_t drive(Rtl8822b& chip, uint8_t const* data, size_t n) {
  size_t i = 0;
  auto byte = [&]() -> uint8_t { return i < n ? data[i++] : 0; };
  auto addr = [&]() -> uint32_t {
    switch (byte() % 4) {
      case 0: return kInteresting[byte() % std::size(kInteresting)];
      case 1: return 0x8000 + uint32_t(byte() << 8 | byte()) % 0x1000;
      case 2: return uint32_t(byte()) << 16 | uint32_t(byte()) << 8 | byte();
      default: return uint32_t(byte()) << 8 | byte();
    }
  };
  // Half of the first bytes give a short length of 0 to 8, the rest a 16-bit number below limit.
  auto length = [&](uint32_t limit) -> size_t {
    const uint8_t b = byte();
    if (b & 0x80) return size_t(uint32_t(byte()) << 8 | byte()) % limit;
    return b % 9;
  };
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> frames;
  size_t ops = 0;
  while (i < n && ops < 4096) {
    ++ops;
    const uint8_t op = byte() % 8;
    switch (op) {
      case 0:
      case 1: {
        const uint32_t a = addr();
        const size_t len = length(5000);
        buf.assign(len, 0);
        for (size_t k = 0; k < len; ++k) buf[k] = byte();
        chip.control_write(a, buf.data(), uint16_t(len), 1000);
        break;
      }
      case 2:
      case 3: {
        const uint32_t a = addr();
        const size_t len = length(5000);
        buf.assign(len, 0);
        chip.control_read(a, buf.data(), uint16_t(len), 1000);
        break;
      }
      case 4: {
        const uint8_t ep = byte();
        const size_t len = length(9000);
        buf.assign(len, 0);
        for (size_t k = 0; k < len; ++k) buf[k] = byte();
        // Steers about half of the longer packets to queue 0x10 or 0x13, keeping the top three
        // bits of byte 5.
        if (len >= 6 && (byte() & 1)) buf[5] = uint8_t((buf[5] & 0xE0) | (byte() & 1 ? 0x10 : 0x13));
        chip.bulk_out(ep, buf.data(), len, byte() & 1);
        break;
      }
      case 5:
        frames.clear();
        chip.pull_in(byte() % 12, frames);
        break;
      case 6:
        chip.next_in_due();
        chip.wants_unplug();
        chip.peek(addr(), 4);
        break;
      default:
        // Rare on random bytes, one in 256 of these operations, so that state can build up between
        // power cycles.
        if (byte() == 0xA5) chip.power_on();
        break;
    }
  }
  return ops;
}

// Each packet follows a two-byte length, high byte first, taken modulo 8192 and cut to what is
// left: 0x2005 gives 5 bytes. A length of 0 still moves on by two, so the loop ends.
void bulk_outs(Rtl8822b& chip, uint8_t const* data, size_t n) {
  size_t i = 0;
  while (i + 2 <= n) {
    const size_t len = std::min(size_t(data[i] << 8 | data[i + 1]) % 8192, n - i - 2);
    chip.bulk_out(0x05, data + i + 2, len, false);
    i += 2 + len;
  }
}

}  // namespace sim::chip::testing
