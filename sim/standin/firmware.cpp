// Stand-in firmware image and chip-side images: seeded bytes in the layout
// the driver's download and the sampler's loaders check, nothing more. The
// emulated chip recognises them by digest, so their contents never run.

#include <algorithm>

#include "sim/standin/rng.h"
#include "sim/standin/standin.h"

namespace sim::standin {
namespace {

void put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_text(std::vector<uint8_t>& b, uint32_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), b.begin() + at);
  b[at + text.size()] = 0;
}

}  // namespace

std::vector<uint8_t> make_fw_8822b(uint64_t seed) {
  Rng rng(seed, "array_mp_8822b_fw_nic");
  std::vector<uint8_t> fw(kFwLen);
  for (auto& b : fw) b = rng.byte();

  // Header: only the words the download reads carry meaning; the rest is
  // zero but for the mark. Byte 24 bit 4 clear: no EMEM section, so the
  // length is DMEM size + IMEM size + 80.
  std::fill(fw.begin(), fw.begin() + kFwDmemAt, 0);
  put32(fw, 0, 0x8822);
  put_text(fw, 4, kShortMark);
  put32(fw, 32, kFwDmemDest);
  put32(fw, 36, kFwDmemSize);
  put32(fw, 48, kFwImemSize);
  put32(fw, 60, 0);  // IMEM destination 0
  put_text(fw, kFwDmemAt, kMark);
  return fw;
}

std::vector<uint8_t> make_image(uint64_t seed, std::string_view name, uint32_t len) {
  Rng rng(seed, name);
  std::vector<uint8_t> img(len);
  for (auto& b : img) b = rng.byte();
  put_text(img, 0, kMark);
  return img;
}

StandIn make_standin(uint64_t seed) {
  StandIn s;
  s.fw_8822b = make_fw_8822b(seed);
  make_phy_tables_8822b(seed, s);
  s.txpwr_lmt = make_txpwr_lmt_8822b(seed);
  s.stream8822b = make_image(seed, "stream8822b_bin", kStream8822bLen);
  s.stream8822c = make_image(seed, "stream8822c_bin", kStream8822cLen);
  s.stub8822c = make_image(seed, "stub8822c", kStub8822cLen);
  return s;
}

}  // namespace sim::standin
