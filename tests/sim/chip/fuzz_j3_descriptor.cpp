// libFuzzer: the Jaguar3 bulk-OUT descriptor decoder on arbitrary bytes,
// which must read nothing past them.
#include "sim/chip/jaguar3.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // A copy of exactly size bytes, so a read past them is a finding.
  std::vector<uint8_t> bytes(data, data + size);
  const sim::chip::TxDescJ3 d = sim::chip::decode_tx_desc_j3(bytes.data(), bytes.size());
  if (d.checksum_ok && (!d.whole || d.covered > size)) __builtin_trap();
  return 0;
}
