#pragma once
// The register file of MemTransport with faults a chip or a bus can show:
// a register whose write is refused, one that drops one written byte, and
// one whose read fails for good (the transport's read failure).

#include "driver/usb_transport.h"
#include "tests/driver/mem_transport.h"

#include <cstdint>
#include <map>
#include <set>

namespace test {

class FaultTransport : public MemTransport {
 public:
  // Writes to these registers (by start address) answer false and change
  // nothing.
  std::set<uint16_t> refuse_write;
  // A write to the register at the key leaves its byte at the value's
  // position unchanged (the write still answers true).
  std::map<uint16_t, int> drop_byte;
  // Reads of these registers throw the transport's read failure.
  std::set<uint16_t> fail_read;

  uint8_t read8(uint16_t a) override {
    check(a);
    return MemTransport::read8(a);
  }
  uint16_t read16(uint16_t a) override {
    check(a);
    return MemTransport::read16(a);
  }
  uint32_t read32(uint16_t a) override {
    check(a);
    return MemTransport::read32(a);
  }
  bool write8(uint16_t a, uint8_t v) override { return write(a, v, 1); }
  bool write16(uint16_t a, uint16_t v) override { return write(a, v, 2); }
  bool write32(uint16_t a, uint32_t v) override { return write(a, v, 4); }

 private:
  void check(uint16_t a) {
    if (fail_read.count(a)) throw quarnell::RegisterReadError(quarnell::RegisterReadError::kFailed);
  }
  bool write(uint16_t a, uint32_t v, int width) {
    if (refuse_write.count(a)) {
      log.push_back({'w', a, width, v});
      return false;
    }
    if (auto d = drop_byte.find(a); d != drop_byte.end() && d->second < width) {
      const uint32_t keep = 0xFFu << (8 * d->second);
      v = (v & ~keep) | (peek(a, width) & keep);
    }
    if (width == 1) return MemTransport::write8(a, uint8_t(v));
    if (width == 2) return MemTransport::write16(a, uint16_t(v));
    return MemTransport::write32(a, v);
  }
};

}  // namespace test
