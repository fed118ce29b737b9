// libFuzzer: completions decoded from the input fed to the RTL8822C bank
// assembly, which must end each in a stray, a bank or one of the stream's
// texts, and never read past a packet or write past its bank.
//
// Input: records of [status byte][length, 2 bytes][fill byte], each a
// completion of that length filled with the byte, its first 12 bytes a
// part's or the trailer's descriptor when the fill byte's low bit is set.

#include "sampler/stream8822c.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  wsdr::StreamResult r;
  wsdr::Assembler8822c::Options opt;
  opt.period = 1024;
  opt.guard = 20;
  wsdr::Assembler8822c a(opt, r, nullptr);
  std::vector<uint8_t> packet;
  uint64_t delivered = 0;
  for (size_t at = 0; at + 4 <= size; at += 4) {
    const int status = data[at] % 8 == 0 ? data[at] / 8 % 2 : 0;
    const int len = int(data[at + 1] | data[at + 2] << 8) % 16000;
    const uint8_t fill = data[at + 3];
    packet.assign(size_t(len), fill);
    if ((fill & 1) != 0 && len >= 24) {
      const int part = a.part();
      const int body = part < 5 ? wsdr::Assembler8822c::kChunkLen[size_t(part)] : 168;
      std::memset(packet.data(), 0, 12);
      packet[0] = uint8_t(body);
      packet[1] = uint8_t(body >> 8);
      packet[3] = 0x80;
      packet[11] = 0x10;
    }
    try {
      const auto fed = a.feed(status, packet.data(), len);
      if (fed == wsdr::Assembler8822c::Fed::delivered) {
        if (a.info().seq != delivered) std::abort();
        ++delivered;
        a.next_bank();
      }
    } catch (std::runtime_error const& e) {
      const std::string t = e.what();
      if (t.rfind("framing: ", 0) != 0 && t.rfind("trailer seq ", 0) != 0 && t.rfind("deadline: ", 0) != 0 &&
          t.rfind("bulk-IN status ", 0) != 0) {
        std::fprintf(stderr, "unexpected text: %s\n", t.c_str());
        std::abort();
      }
      return 0;
    }
  }
  if (r.banks != delivered) std::abort();
  return 0;
}
