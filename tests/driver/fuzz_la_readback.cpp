// The analyser's read-back over a register file whose 0x7C0 and buffer
// words come from the input: it reads at most the buffer's capacity in
// words, and only inside the packet-buffer window.

#include "driver/la_capture.h"
#include "tests/driver/mem_transport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Bytes 0 to 3 are the 0x7C0 word, 4 and 5 the word limit with the high byte first, bit 0 of byte
// 6 the full-buffer switch, and byte 7 picks the register set. The rest fills the window.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static FILE* sink = std::fopen("/dev/null", "w");
  auto logger = std::make_shared<Logger>();
  logger->log = sink;
  logger->sink = {sink, 1, false};
  auto t = std::make_shared<test::MemTransport>();

  uint32_t ctrl = 0;
  std::memcpy(&ctrl, data, 4);
  const uint32_t max_words = uint32_t(data[4]) << 8 | data[5];
  const bool full = data[6] & 1;
  static const quarnell::LaRegs kRegs[] = {{false, 0x20000, 0x40000, true, false, false, 18},
                                           {false, 0x8000, 0x10000, true, true, true, 18},
                                           {true, 0x20000, 0x40000, false, false, true, 16}};
  const quarnell::LaRegs& regs = kRegs[data[7] % 3];
  const uint8_t* words = data + 8;
  const size_t n_words = size - 8;
  t->on_read = [&](uint16_t a, int width) -> std::optional<uint32_t> {
    if (a == 0x07C0) return ctrl;
    if (a >= 0x8000 && a <= 0x8FFF) {
      // Catches a read that starts inside the window but runs past it: four bytes at 0x8FFE would
      // end at 0x9002.
      if (a + width > 0x9000) std::abort();
      // Repeats one input byte in all four lanes, 0xAB becoming 0xABABABAB. The zero test avoids a
      // remainder by zero when the input is exactly 8 bytes.
      return n_words == 0 ? 0u : words[a % n_words] * 0x01010101u;
    }
    return std::nullopt;
  };
  RtlAdapter adapter(t, logger, {});
  quarnell::LaCapture cap(adapter, logger, regs);
  quarnell::LaParams p;
  p.full_buffer = full;
  p.max_words = max_words;
  quarnell::LaResult r;
  cap.readback(p, r);
  int64_t start = regs.buf_start;
  // Extends the region downwards by its own length: 0x20000 to 0x40000 becomes 0 to 0x40000,
  // raising the capacity from 16384 to 32768 eight-byte words.
  if (full && regs.full_buffer_option) start = 2 * start - int64_t(regs.buf_end);
  if (start < 0) start = 0;
  if (r.words.size() > size_t((regs.buf_end - start) / 8)) std::abort();
  return 0;
}
