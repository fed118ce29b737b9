#pragma once
// The receiver controller.

#include "receiver/bank_word.h"
#include "sampler/receiver.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace zk {

class RadioTestAccess;

class Radio {
 public:
  // One bank as the sampler's worker handed it over, waiting for the dsp
  // thread. A bank's wanted frequency is meta.centre_hz + meta.shift_hz; a
  // jump of more than one in meta.seq marks a gap.
  struct Bank {
    std::vector<uint8_t> bytes;  // bank sample words; a buffer from the byte pool
    wsdr::BankMeta meta;         // as the sampler delivered it
    double t = 0;                // steady-clock seconds of capture: arrival minus the bank's age
  };

  using Path = bank_word::Path;

 private:
  friend class RadioTestAccess;

  // Resizes out to the bank's whole words (a trailing part word is ignored)
  // and converts sample k from word k. Unpacking path A into iq_a starts a
  // new bank, so iq_b no longer holds its path B.
  void unpack(Bank const& bank, Path path, std::vector<std::complex<float>>& out);

  // Path B of the bank being handled, converted on the first call for that
  // bank only: every stage that needs path B asks here.
  std::vector<std::complex<float>> const& path_b(Bank const& bank);

  // The antenna paths of the bank being handled; their storage is kept from
  // bank to bank.
  std::vector<std::complex<float>> iq_a;
  std::vector<std::complex<float>> iq_b;
  bool iq_b_ready = false;
};

}  // namespace zk
