/*
 * Unpacks a bank's words into complex samples, with path B done at most once per bank and only on
 * demand. Path A must be unpacked into iq_a first, since that marks the previous bank's path B as
 * stale.
 */
#include "receiver/radio.h"

namespace zk {

void Radio::unpack(Bank const& bank, Path path, std::vector<std::complex<float>>& out) {
  const size_t words = bank.bytes.size() / bank_word::kBytes;
  out.resize(words);
  bank_word::unpack(bank.bytes.data(), words, path, out.data());
  if (&out == &iq_a) iq_b_ready = false;
}

std::vector<std::complex<float>> const& Radio::path_b(Bank const& bank) {
  if (!iq_b_ready) {
    unpack(bank, Path::B, iq_b);
    iq_b_ready = true;
  }
  return iq_b;
}

}  // namespace zk
