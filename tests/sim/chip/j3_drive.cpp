/*
 * Decodes a byte string into calls on the chip, read front to back through one cursor. A selector
 * byte picks each operation, and its address, length and payload come from the bytes after it.
 * Nothing the chip returns steers the decoding, so results and errors are dropped. The chip keeps
 * its state from one operation to the next, which lets a long input build up a state and then
 * disturb it.
 */
#include "j3_drive.h"

#include <iterator>
#include <vector>

namespace sim::chip::testing {

namespace {

// Registers with a behaviour, and RF windows of registers with one
// (0x00, 0x18, 0x1A, 0x33, 0x3F, 0x42, 0x58, 0x5F, 0xC9, 0xCA, 0xCE, 0xEE).
constexpr uint16_t kInteresting[] = {
    0x0000, 0x0003, 0x0004, 0x0005, 0x001D, 0x0030, 0x0031, 0x0032, 0x0033, 0x0080, 0x00CC, 0x00FC, 0x0100,
    0x0140, 0x01CC, 0x01D0, 0x01D4, 0x01D8, 0x01DC, 0x01F0, 0x0204, 0x0205, 0x0208, 0x03F2, 0x1200, 0x1204,
    0x1208, 0x1700, 0x1703, 0x1704, 0x1708, 0x1808, 0x1810, 0x1868, 0x18BC, 0x18C0, 0x1B00, 0x1B08, 0x1B10,
    0x1B20, 0x1B24, 0x1B9C, 0x1BCC, 0x1BD4, 0x1BD8, 0x1BFC, 0x1C3C, 0x1E70, 0x1EB4, 0x2808, 0x2824, 0x2D9C,
    0x2DBC, 0x3800, 0x3804, 0x380C, 0x381C, 0x382C, 0x3870, 0x3878, 0x38A8, 0x3900, 0x3904, 0x3970, 0x3C00,
    0x3C60, 0x3C68, 0x3CCC, 0x3CFC, 0x3D08, 0x3D60, 0x3D7C, 0x3F24, 0x3F28, 0x3F38, 0x3FB8, 0x4108, 0x4508,
    0x4524, 0x4C00, 0x4C60, 0x4CCC, 0x4CFC, 0x4D08, 0x4FB8, 0x8000, 0xFE11,
};

}  // namespace

size_t drive_j3(Rtl8822c& chip, uint8_t const* data, size_t n) {
  size_t i = 0;
  // Reads past the end give 0, so an operation cut short by the end of the input still runs, with
  // zero operands.
  auto byte = [&]() -> uint8_t { return i < n ? data[i++] : 0; };
  auto addr = [&]() -> uint32_t {
    switch (byte() % 4) {
      // Half the selector values land here. The offset of 0 to 3 also reaches the single bytes
      // inside a register.
      case 0:
      case 1: return kInteresting[byte() % std::size(kInteresting)] + (byte() & 3);
      case 2: return uint32_t(byte()) << 16 | uint32_t(byte()) << 8 | byte();
      default: return uint32_t(byte()) << 8 | byte();
    }
  };
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> frames;
  size_t ops = 0;
  // Each operation eats at least its selector byte, so the loop ends; the cap bounds the time a
  // long input takes.
  while (i < n && ops < 4096) {
    ++ops;
    switch (byte() % 8) {
      case 0:
      case 1:
      case 2: {
        const uint32_t a = addr();
        const uint8_t l = byte();
        // With bit 7 set the next byte counts words, up to 255 * 4 = 1020 bytes; otherwise the
        // length is 0 to 4, so 0x07 gives 2.
        const size_t len = l & 0x80 ? size_t(byte()) * 4 : l % 5;
        buf.assign(len, 0);
        for (size_t k = 0; k < len; ++k) buf[k] = byte();
        chip.control_write(a, buf.data(), uint16_t(len), 500);
        break;
      }
      case 3:
      case 4: {
        const uint32_t a = addr();
        const size_t len = byte() % 6;
        buf.assign(len, 0);
        chip.control_read(a, buf.data(), uint16_t(len), 500);
        break;
      }
      case 5: {
        const uint8_t ep = byte() & 1 ? 0x05 : byte();
        const size_t len = size_t(uint32_t(byte()) << 8 | byte()) % 24000;
        buf.assign(len, 0);
        // Stops with the input and leaves the rest zero, so a few bytes can still make a long
        // transfer.
        for (size_t k = 0; k < len && i < n; ++k) buf[k] = byte();
        // A reserved page now and then, with its checksum right.
        if (len >= 48 && (byte() & 1)) {
          buf[5] = uint8_t((buf[5] & 0xE0) | 0x10);
          buf[28] = buf[29] = 0;
          // The sum covers the 48-byte descriptor plus 8 bytes per unit in byte 7: a count of 2
          // gives 32 halfwords. The loop also stops at len, since that count is arbitrary.
          const size_t halves = 24 + 4 * size_t(buf[7] & 0x1F);
          uint16_t x = 0;
          for (size_t k = 0; k < halves && 2 * k + 1 < len; ++k) x ^= uint16_t(buf[2 * k] | buf[2 * k + 1] << 8);
          buf[28] = uint8_t(x);
          buf[29] = uint8_t(x >> 8);
        }
        chip.bulk_out(ep, buf.data(), len, byte() & 1);
        break;
      }
      case 6:
        frames.clear();
        chip.pull_in(byte() % 8, frames);
        chip.peek(addr(), 4);
        chip.rf(byte() & 1, byte());
        break;
      default:
        // The second matching byte keeps power cycles rare among random operations.
        if (byte() == 0xA5) chip.power_on();
        break;
    }
  }
  return ops;
}

}  // namespace sim::chip::testing
