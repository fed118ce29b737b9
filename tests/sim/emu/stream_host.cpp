#include "tests/sim/emu/stream_host.h"

#include "driver/clock.h"
#include "driver/jaguar2/firmware_8822b.h"
#include "sampler/chip_images.h"
#include "sim/standin/digests.h"

#include <algorithm>
#include <cstring>

namespace sim::emu {

const std::array<uint8_t, 12> kPartTemplate = {0xE0, 0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};
const std::array<uint8_t, 12> kTrailerTemplate = {0xA8, 0x00, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};

namespace {

constexpr uint32_t kImageStaging = 0x18781000;
constexpr uint32_t kReadBack = 0x18788000;
constexpr uint32_t kDmemBounce = 0x1878F000;
constexpr uint32_t kDmemDdma = 0x200000;
constexpr size_t kPrologueBytes = 560;

void rmw8(Reg& reg, uint32_t addr, uint32_t and_mask, uint32_t or_mask) {
  reg.wr(addr, (reg.rd(addr, 1) & and_mask) | or_mask, 1);
}

std::vector<uint8_t> prologue() {
  uint8_t const* fw = array_mp_8822b_fw_nic;
  const uint32_t len = array_mp_8822b_fw_nic_len;
  if (len < 64 || (fw[0] | fw[1] << 8) != 0x8822) throw std::runtime_error("quarnell 8822B firmware array missing/invalid");
  const uint32_t dmem = le32(fw + 0x24);
  if (uint64_t(dmem) + 632 > len) throw std::runtime_error("8822B firmware image too short");
  std::vector<uint8_t> p(fw + 72 + dmem, fw + 72 + dmem + kPrologueBytes);
  if (standin::fnv1a(p.data(), p.size()) != wsdr::kPrologue8822bFnv1a) {
    throw std::runtime_error("8822B IMEM prologue differs from the validated build; refusing to splice");
  }
  return p;
}

}  // namespace

void Cpu::halt() {
  rmw8(reg_, 0x0003, 0xFB, 0);
  rmw8(reg_, 0x001D, 0xFE, 0);
}

void Cpu::start() {
  reg_.wr(0x0080, (reg_.rd(0x0080, 2) & 0x3800) | 0x4078, 2);
  rmw8(reg_, 0x001D, 0xFF, 0x01);
  rmw8(reg_, 0x0003, 0xFF, 0x04);
}

void Cpu::load(uint8_t const* image, size_t len) {
  std::vector<uint8_t> joined = prologue();
  joined.insert(joined.end(), image, image + len);
  joined.resize((joined.size() + 7) / 8 * 8, 0);
  if (joined.size() > 0x7000) throw std::runtime_error("custom image too large");
  rmw8(reg_, 0x0003, 0xFB, 0);
  rmw8(reg_, 0x001D, 0xFE, 0);
  rmw8(reg_, 0x1082, 0xFE, 0);
  rmw8(reg_, 0x0009, 0xBF, 0);
  rmw8(reg_, 0x1082, 0xFF, 0x01);
  rmw8(reg_, 0x0009, 0xFF, 0x40);
  reg_.wr(0x1080, reg_.rd(0x1080, 4) | 0x00010100u, 4);
  reg_.wr(0x0080, (reg_.rd(0x0080, 2) & 0x3800) + 1, 2);
  const auto size = uint32_t(joined.size());
  reg_.sram_write(kImageStaging, joined.data(), size);
  reg_.ddma(kImageStaging, 0, size, 20);
  reg_.ddma(0, kReadBack, size, 20);
  std::vector<uint8_t> back(size);
  reg_.sram_read(kReadBack, back.data(), size);
  if (back != joined) throw std::runtime_error("IMEM read-back mismatch after DDMA load");
}

void Cpu::dmem_write(uint32_t addr, void const* src, size_t len) {
  if (addr % 4 != 0 || len % 4 != 0) throw std::invalid_argument("dmem_write alignment");
  reg_.sram_write(kDmemBounce, src, len);
  reg_.ddma(kDmemBounce, addr + kDmemDdma, uint32_t(len), 20);
}

void Cpu::dmem_read(uint32_t addr, void* dst, size_t len) {
  if (addr % 4 != 0 || len % 4 != 0) throw std::invalid_argument("dmem_read alignment");
  reg_.ddma(addr + kDmemDdma, kDmemBounce, uint32_t(len), 20);
  reg_.sram_read(kDmemBounce, dst, len);
}

uint32_t period_of(StreamSetup const& s) { return 512u << s.rate_sel; }

uint32_t skip_word(StreamSetup const& s) {
  if (s.gapped || !s.skip_late) return 0;
  const uint32_t guard = 5u * uint32_t(s.guard_us);
  const uint32_t period = period_of(s);
  return std::max<uint32_t>(period > guard ? period - guard : 0, 826) - 825;
}

uint8_t pattern_byte(int ring, uint32_t i) {
  constexpr uint32_t kM1 = 0x9E3779B1u, kM2 = 0x85EBCA77u;
  const uint32_t seed = ring == 0 ? 0x1234567u : 0x89ABCDEu;
  const uint32_t x = (i * kM1) ^ seed;
  const uint32_t h = x ^ (x >> 15);
  return uint8_t((h * kM2) >> 24);
}

RxPath::RxPath(Reg& r) : reg(r) {
  static constexpr std::pair<uint32_t, int> kTouched[] = {{0x0100, 2}, {0x0608, 4}, {0x06A0, 2}, {0x06A2, 2},
                                                           {0x06A4, 2}, {0x0290, 1}, {0x010C, 1}, {0x07C0, 1},
                                                           {0x0601, 1}, {0x029C, 2}, {0x02A0, 2}};
  for (auto [addr, width] : kTouched) saved.push_back({addr, width, reg.rd(addr, width)});
}

void RxPath::apply() {
  const uint32_t v = reg.rd(0x0100, 2);
  reg.wr(0x0100, v | 0x008A, 2);
  reg.wr(0x0608, (reg.rd(0x0608, 4) & 0xFFF70000u) | 0x00080000u, 4);
  for (uint32_t at : {0x06A0u, 0x06A2u, 0x06A4u}) reg.wr(at, 0, 2);
  reg.wr(0x0290, 0x0E, 1);
  rmw8(reg, 0x010C, 0xFB, 0);
  reg.wr(0x07C0, 0x00, 1);
}

void RxPath::restore() {
  for (Saved const& s : saved) {
    try {
      reg.wr(s.addr, s.value, s.width);
    } catch (std::exception const&) {
      // Each register is put back as far as the chip still answers.
    }
  }
}

namespace {

// The capture ring's registers as a stream run sets them.
void configure_ring(Reg& reg, StreamSetup const& s) {
  auto rmw32 = [&](uint32_t addr, uint32_t and_mask, uint32_t or_mask) {
    reg.wr(addr, (reg.rd(addr, 4) & and_mask) | or_mask, 4);
  };
  reg.wr(0x07C0, 0, 1);
  reg.wr(0x0100, reg.rd(0x0100, 2) | 0x008A, 2);
  rmw32(0x0608, 0xFFF70000u, 0x00080000u);
  for (uint32_t at : {0x06A0u, 0x06A2u, 0x06A4u}) reg.wr(at, 0, 2);
  reg.wr(0x0290, 0x0E, 1);
  rmw8(reg, 0x010C, 0xFB, 0);
  rmw32(0x0808, 0xEFFFFFFFu, 0);
  if (s.igi >= 0) rmw32(0x0838, 0xFFFFFFFFu, 0x2);
  rmw32(0x198C, 0xFFFFFFFFu, 0x7);
  if (s.igi >= 0) {
    rmw32(0x0C50, 0xFFFFFF80u, uint32_t(s.igi) & 0x7F);
    rmw32(0x0E50, 0xFFFFFF80u, uint32_t(s.igi) & 0x7F);
  }
  if (s.bw_mhz == 20 || s.bw_mhz == 40 || s.bw_mhz == 80) {
    reg.wr(0x0948, (reg.rd(0x0948, 4) & 0xCFFFFFFFu) + (s.bw_mhz == 40 ? 0x10000000u : 0x20000000u), 4);
    rmw32(0x094C, 0xCFFFFFFFu, s.bw_mhz == 20 ? 0x20000000u : s.bw_mhz == 40 ? 0 : 0x10000000u);
    for (uint32_t at : {0x0C20u, 0x0E20u}) rmw32(at, 0x7FFFFFFFu, s.bw_mhz == 20 ? 0x80000000u : 0);
  }
  rmw32(0x08F8, 0xFC3FFFFFu, 0);
  rmw32(0x08B4, 0xFFFFFFFFu, 0x80);
  reg.wr(0x08FC, 0x880, 4);
  if (s.set_rate) {
    reg.wr(0x095C, (reg.rd(0x095C, 4) & 0x7FFFF000u) + ((uint32_t(s.rate_sel) << 5) & 0xFF) + (4u << 8) + 3, 4);
  }
}

uint32_t c2h_request(uint32_t x) { return (x & 0xFFFF) | 0x00010000u | ((x >> 16) & 0xFF) << 24; }

}  // namespace

int start_stream(Reg& reg, InOrderReader& reader, StreamSetup const& s, bool restart) {
  Cpu cpu(reg);
  cpu.load(wsdr::stream8822b_bin, wsdr::stream8822b_bin_len);
  if (restart) {
    const uint32_t v = reg.rd(0x0100, 1);
    reg.wr(0x0100, v & 0xF7, 1);
    reg.wr(0x0100, v, 1);
  }
  RxPath(reg).apply();
  configure_ring(reg, s);
  reg.rd(0x0C50, 1);
  reg.rd(0x0E50, 1);
  if (s.test_pattern) {
    std::vector<uint8_t> ring(kBankBytes);
    for (int r = 0; r < 2; ++r) {
      for (uint32_t i = 0; i < kBankBytes; ++i) ring[i] = pattern_byte(r, i);
      reg.sram_write(r == 0 ? 0x187A0000 : 0x187B0000, ring.data(), ring.size());
    }
  }
  uint8_t trailer[kTrailerBytes] = {};
  std::copy(kTrailerTemplate.begin(), kTrailerTemplate.end(), trailer);
  reg.sram_write(0x18701000, trailer, sizeof trailer);
  uint8_t cfg[60] = {};
  put32(cfg + 0x14, s.test_pattern ? 0 : 1);
  put32(cfg + 0x18, period_of(s));
  put32(cfg + 0x1C, 5u * uint32_t(s.guard_us));
  put32(cfg + 0x20, 0x80003FE0u);
  put32(cfg + 0x24, s.gapped ? 1 : 0);
  put32(cfg + 0x28, s.wedge_us);
  put32(cfg + 0x34, skip_word(s));
  cpu.dmem_write(0x1000, cfg, sizeof cfg);
  uint8_t table[128] = {};
  for (uint32_t r = 0; r < 2; ++r) {
    const uint32_t ring = r == 0 ? 0xB87A0000u : 0xB87B0000u;
    put32(table + 64 * r, ring);
    for (uint32_t p = 0; p < kParts; ++p) {
      put32(table + 64 * r + 4 + 8 * p, ring + 0x68 + p * 0x3FE0);
      put32(table + 64 * r + 8 + 8 * p, c2h_request((r == 0 ? 0x16068u : 0x6068u) + p * 0x3FE0));
    }
  }
  cpu.dmem_write(0x1100, table, sizeof table);
  uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = uint8_t(i);
  reg.sram_write(0x18701800, bytes, sizeof bytes);
  reader.start();
  reader.drain(10);
  cpu.start();
  const auto start = quarnell::clock().now();
  for (int reads = 1; reads <= 100; ++reads) {
    if (reg.rd(0x07C0, 1) == 0xCB) return reads;
    if (quarnell::clock().now() - start > std::chrono::milliseconds(1)) break;
  }
  return 0;
}

bool take(InOrderReader& reader, Packet& p, unsigned timeout_ms, bool repost) {
  InOrderReader::Done d;
  if (!reader.next(d, timeout_ms)) return false;
  p.status = d.status;
  p.bytes.assign(d.data, d.data + std::max(d.length, 0));
  reader.consume(repost);
  return true;
}

bool read_bank(InOrderReader& reader, Bank& bank, unsigned timeout_ms, bool repost) {
  // Each packet is used in place in its transfer's buffer, then the
  // transfer goes back.
  InOrderReader::Done d;
  bank.error.clear();
  for (int m = 0; m <= kParts; ++m) {
    if (!reader.next(d, timeout_ms)) {
      bank.error = "no packet for part " + std::to_string(m);
      return false;
    }
    auto const& tmpl = m < kParts ? kPartTemplate : kTrailerTemplate;
    const int want = int(m < kParts ? kPartBytes : kTrailerBytes);
    if (d.status != 0) {
      bank.error = "bulk-IN status " + std::to_string(d.status);
    } else if (d.length != want || !std::equal(tmpl.begin(), tmpl.end(), d.data)) {
      bank.error = "part " + std::to_string(m) + " len " + std::to_string(d.length);
    } else if (m < kParts) {
      std::memcpy(bank.bytes.data() + 128 + size_t(m) * kPartData, d.data + 24, kPartData);
    } else {
      std::memcpy(bank.bytes.data(), d.data + 24, 128);
      for (int w = 0; w < 10; ++w) bank.stamp[w] = le32(d.data + 152 + 4 * w);
    }
    reader.consume(repost);
    if (!bank.error.empty()) return false;
  }
  return true;
}

}  // namespace sim::emu
