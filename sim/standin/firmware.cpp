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

// The Jaguar3 images: three seeded pieces (DMEM, IMEM, EMEM), each with its
// 8-byte trailer, behind a header whose only other bytes are the mark. Each
// die draws from its own stream, so the two IMEM pieces differ.
std::vector<uint8_t> make_fw_jaguar3(uint64_t seed, char die) {
  Jaguar3FwLayout const& l = die == 'c' ? kFw8822c : kFw8822e;
  Rng rng(seed, die == 'c' ? "array_mp_8822c_fw_nic" : "array_mp_8822e_fw_nic");
  std::vector<uint8_t> fw(l.len());
  for (auto& b : fw) b = rng.byte();
  std::fill(fw.begin(), fw.begin() + 64, 0);
  put32(fw, 0, 0x00008822);
  put_text(fw, 4, kShortMark);
  fw[24] = 0x10;  // an EMEM piece follows IMEM
  put32(fw, 32, kJaguar3DmemDest);
  put32(fw, 36, l.dmem);
  put32(fw, 48, l.imem);
  put32(fw, 52, l.emem);
  put32(fw, 56, kJaguar3EmemDest);
  put32(fw, 60, kJaguar3ImemDest);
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
  s.fw_8822c = make_fw_jaguar3(seed, 'c');
  s.fw_8822e = make_fw_jaguar3(seed, 'e');
  s.tables_8822c = make_phy_tables_jaguar3(seed, 'c');
  s.tables_8822e = make_phy_tables_jaguar3(seed, 'e');
  s.phy_reg_pg_8822e = make_phy_reg_pg_8822e(seed);
  s.iqk_nctl_8822c = make_iqk_nctl_8822c(seed);
  return s;
}

}  // namespace sim::standin
