/*
 * Plays the host's side of the bus for the tests: register accesses and bulk-OUT transfers go
 * through port_, and the larger operations are fixed sequences of them. Memory is reached through
 * a 4 KB window or by DMA, and both firmware and stream image stop the CPU, copy their bytes in
 * and start it again. start_stream builds on load_image and fills in configuration and tables
 * before the CPU runs. In the other direction BulkIn cuts the chip's frames into USB transfers,
 * moving the clock on when nothing is ready, and read_bank joins five of those into one bank.
 */
#include "host.h"

#include "standin_images.h"

#include <algorithm>
#include <cstring>

namespace sim::chip::testing {

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A TX descriptor's checksum: the XOR of the sixteen half-words of its
// first 32 bytes, taken with the checksum field 0.
void checksum(uint8_t* desc) {
  desc[28] = desc[29] = 0;
  uint16_t x = 0;
  // Once the result is stored, the sixteen half-words XOR to 0.
  for (int k = 0; k < 16; ++k) x ^= uint16_t(desc[2 * k] | desc[2 * k + 1] << 8);
  desc[28] = uint8_t(x);
  desc[29] = uint8_t(x >> 8);
}

}  // namespace

// Reads shorter than four bytes come back zero-extended. A failed read is reported as a test
// failure, but the caller still gets a value.
uint32_t Host::rd(uint32_t addr, int len) {
  uint8_t b[4] = {0, 0, 0, 0};
  const int r = port_.control_read(addr, b, uint16_t(len));
  EXPECT_EQ(r, len) << "read of " << std::hex << addr;
  return get32(b);
}

// Sends the low len bytes of the value, lowest first.
void Host::wr(uint32_t addr, uint32_t value, int len) {
  uint8_t b[4];
  put32(b, value);
  const int r = port_.control_write(addr, b, uint16_t(len));
  EXPECT_EQ(r, len) << "write of " << std::hex << addr;
}

void Host::block_write(uint32_t addr, void const* src, size_t len) {
  // ASSERT leaves this function alone; the caller carries on after the failure.
  ASSERT_LE(len, cap_);
  const int r = port_.control_write(addr, static_cast<uint8_t const*>(src), uint16_t(len));
  EXPECT_EQ(r, int(len));
}

void Host::block_read(uint32_t addr, void* dst, size_t len) {
  ASSERT_LE(len, cap_);
  const int r = port_.control_read(addr, static_cast<uint8_t*>(dst), uint16_t(len));
  EXPECT_EQ(r, int(len));
}

// Copies through a 4 KB window at 0x8000 whose page is chosen by 0x0140: 0x18781000 selects page
// 0x781 and starts at window offset 0.
void Host::sram_write(uint32_t addr, void const* src, size_t len) {
  wr(0x0106, 0x69, 1);
  auto const* p = static_cast<uint8_t const*>(src);
  int last_page = -1;
  while (len > 0) {
    const int page = int((addr >> 12) & 0xFFF);
    // A chunk ends at the page's end or at cap_, whichever comes first, because the window does
    // not run on into the next page.
    const size_t chunk = std::min({len, size_t(4096 - (addr & 0xFFF)), cap_});
    // The page is rewritten when it changes; the initial -1 forces the first write.
    if (page != last_page) wr(0x0140, uint32_t(page), 2);
    last_page = page;
    block_write((addr & 0xFFF) | 0x8000, p, chunk);
    addr += uint32_t(chunk);
    p += chunk;
    len -= chunk;
  }
}

void Host::sram_read(uint32_t addr, void* dst, size_t len) {
  wr(0x0106, 0x69, 1);
  auto* p = static_cast<uint8_t*>(dst);
  int last_page = -1;
  while (len > 0) {
    const int page = int((addr >> 12) & 0xFFF);
    const size_t chunk = std::min({len, size_t(4096 - (addr & 0xFFF)), cap_});
    if (page != last_page) wr(0x0140, uint32_t(page), 2);
    last_page = page;
    block_read((addr & 0xFFF) | 0x8000, p, chunk);
    addr += uint32_t(chunk);
    p += chunk;
    len -= chunk;
  }
}

// Returns how many reads it took until the copy was done, or -1 when max_reads were not enough.
int Host::ddma(uint32_t src, uint32_t dst, uint32_t len, int max_reads) {
  uint8_t words[12];
  put32(words, src);
  put32(words + 4, dst);
  // Bit 31 starts the copy and reads as 1 until it ends. It is in the last of the three words,
  // behind source and destination.
  put32(words + 8, len | 0x80000000u);
  block_write(0x1200, words, 12);
  for (int reads = 1; reads <= max_reads; ++reads) {
    if ((rd(0x1208) & 0x80000000u) == 0) return reads;
  }
  return -1;
}

void Host::rf_write(int path, uint8_t reg, uint32_t value) {
  // Register number from bit 20 up, value below: register 0x18 with 0x10124 is written as
  // 0x01810124.
  wr(path == 0 ? 0x0C90 : 0x0E90, uint32_t(reg) << 20 | (value & 0xFFFFF));
}

// Reads go through a separate window of one word per register, 0x400 bytes per path: path 1,
// register 0x18 is at 0x2C60.
uint32_t Host::rf_read(int path, uint8_t reg) { return rd(0x2800 + 0x400u * uint32_t(path) + 4u * reg) & 0xFFFFF; }

Host::EfuseByte Host::efuse_read(uint16_t addr, int max_polls) {
  EfuseByte e;
  wr(0x0031, addr & 0xFF, 1);
  // Address bits 8 and 9 share this register with six others, which are kept.
  wr(0x0032, (rd(0x0032, 1) & 0xFC) | ((addr >> 8) & 0x03), 1);
  // Clearing bit 7 starts the read, so the address must be in place by now; the chip sets the bit
  // again when the data byte is ready.
  wr(0x0033, rd(0x0033, 1) & 0x7F, 1);
  for (e.polls = 1; e.polls <= max_polls; ++e.polls) {
    if (rd(0x0033, 1) & 0x80) {
      e.ok = true;
      e.value = uint8_t(rd(0x0030, 1));
      return e;
    }
  }
  // The loop leaves the count one too high when it runs out.
  e.polls = max_polls;
  return e;
}

bool Host::send_page(uint16_t page, uint8_t const* data, size_t len, uint16_t boundary) {
  // Chooses the page the transfer lands in. Bit 15 here is the same bit that is polled below as
  // bit 7 of 0x0205.
  wr(0x0204, (page & 0x0FFFu) | 0x8000u, 2);
  // Keeps the transfer from being a multiple of 512 bytes, which would end without a short packet.
  // With len 464 it would be 512, so 8 bytes go in behind the descriptor and make it 520.
  const size_t pad = (48 + len) % 512 == 0 ? 8 : 0;
  std::vector<uint8_t> buf(48 + pad + len, 0);
  // The length leaves out the padding; the upper half says where the data starts, 48 or 56.
  put32(&buf[0], uint32_t(len) | uint32_t(48 + pad) << 16);
  put32(&buf[4], 0x10u << 8 | (pad ? 1u << 24 : 0u));
  // Has to follow the last change to the descriptor.
  checksum(buf.data());
  std::copy(data, data + len, buf.begin() + long(48 + pad));
  const int r = port_.bulk_out(0x05, buf.data(), buf.size());
  bool ok = r == int(buf.size());
  if (ok) {
    ok = false;
    for (int k = 0; k < 1000 && !ok; ++k) ok = (rd(0x0205, 1) & 0x80) != 0;
  }
  // Restored after a failed transfer too, so that later pages are not sent to the wrong place.
  wr(0x0204, boundary | 0x8000u, 2);
  return ok;
}

// True means that the chip accepted the transfer, not that firmware took the packet. The
// descriptor does not vary, so its checksum is the constant 0x0020 ^ 0x1300.
bool Host::send_h2c(std::array<uint8_t, 32> const& packet) {
  std::vector<uint8_t> buf(80, 0);
  put32(&buf[0], 0x20);
  put32(&buf[4], 0x1300);
  put32(&buf[28], 0x1320);
  std::copy(packet.begin(), packet.end(), buf.begin() + 48);
  return port_.bulk_out(0x05, buf.data(), buf.size()) == 80;
}

void Host::init_queues(uint16_t boundary) {
  for (uint32_t at : {0x0204u, 0x0424u, 0x0206u, 0x0456u}) wr(at, boundary, 2);
  // Replaces the 18 address bits and keeps those above.
  auto bits = [&](uint32_t at, uint32_t value) { wr(at, (rd(at) & ~0x3FFFFu) | value); };
  // Equal pointers mean an empty queue; the third register holds its end, 0x400 bytes further on.
  bits(0x0244, 0x3E100);
  bits(0x024C, 0x3E100);
  bits(0x0248, 0x3E100 + 0x400);
}

bool Host::download_firmware(std::vector<uint8_t> const& fw, int polls) {
  // The sizes come from the image's header and are used as they are, so fw must be a complete
  // image.
  const uint32_t dmem_size = get32(&fw[36]), imem_size = get32(&fw[48]);
  // The CPU is stopped before its memory is overwritten.
  wr(0x0003, rd(0x0003, 1) & ~0x04u, 1);
  wr(0x001D, rd(0x001D, 1) & ~0x01u, 1);
  wr(0x0080, (rd(0x0080, 2) & 0x3800) | 0x0001, 2);
  struct Section {
    size_t at;
    uint32_t dst, len;
  };
  // The sections follow the 64-byte header back to back, each 8 bytes longer than the header says.
  // Bit 31 of the load address is masked off.
  const Section sections[] = {{64, get32(&fw[32]) & 0x7FFFFFFF, dmem_size + 8},
                              {64 + dmem_size + 8, get32(&fw[60]) & 0x7FFFFFFF, imem_size + 8}};
  for (Section const& s : sections) {
    wr(0x1208, rd(0x1208) | 0x02000000u);
    for (uint32_t done = 0; done < s.len;) {
      // Each chunk passes through page 0, so the copy out of it must finish before the next one is
      // sent.
      const uint32_t size = std::min<uint32_t>(4096, s.len - done);
      if (!send_page(0, &fw[s.at + done], size)) return false;
      // Must follow the padding rule of send_page, as the DMA source has to skip the descriptor
      // and the same padding.
      const uint32_t pad = (48 + size) % 512 == 0 ? 8 : 0;
      bool idle = false;
      for (int k = 0; k < 1000 && !idle; ++k) idle = (rd(0x1208) & 0x80000000u) == 0;
      if (!idle) return false;
      wr(0x1200, 0x18780000u + 48 + pad);
      wr(0x1204, s.dst + done);
      // Bit 24 is set from the second chunk on, which carries the checksum across the whole
      // section.
      wr(0x1208, 0xA0000000u | (done == 0 ? 0 : 0x01000000u) | (size & 0x3FFFF));
      bool finished = false;
      for (int k = 0; k < 1000 && !finished; ++k) finished = (rd(0x1208) & 0x80000000u) == 0;
      if (!finished) return false;
      done += size;
    }
    const uint32_t r = rd(0x0080, 1);
    // Bit 27 reports a bad checksum, looked at once the section's last chunk is in.
    if (rd(0x1208) & 0x08000000u) return false;
    // Destinations from 0x200000 up are data memory and set 0x60; those below are instruction
    // memory and set 0x18.
    wr(0x0080, r | (s.dst < 0x200000 ? 0x18u : 0x60u), 1);
  }
  wr(0x0210, 4);
  const uint32_t v = rd(0x0080, 2);
  // Wants bit 6 from the data section and bit 4 from the instruction section.
  if ((v & 0x50) != 0x50) return false;
  // Leaves download mode by clearing bit 0 and sets bit 14. The register then holds 0x4078 besides
  // any 0x3800 bits; the running firmware makes it 0xC078.
  wr(0x0080, (v & 0xBFFE) | 0x4000, 2);
  wr(0x001D, rd(0x001D, 1) | 0x01, 1);
  wr(0x0003, rd(0x0003, 1) | 0x04, 1);
  for (int k = 0; k < polls; ++k) {
    if (rd(0x0080, 2) == 0xC078) return true;
  }
  return false;
}

void Host::cpu_halt() {
  wr(0x0003, rd(0x0003, 1) & 0xFB, 1);
  wr(0x001D, rd(0x001D, 1) & 0xFE, 1);
}

// Sets the register to what a finished download leaves, then undoes cpu_halt in reverse order.
void Host::cpu_start() {
  wr(0x0080, (rd(0x0080, 2) & 0x3800) | 0x4078, 2);
  wr(0x001D, rd(0x001D, 1) | 0x01, 1);
  wr(0x0003, rd(0x0003, 1) | 0x04, 1);
}

bool Host::load_image(uint8_t const* image, size_t len) {
  std::vector<uint8_t> const& fw = firmware();
  const uint32_t dmem_size = get32(&fw[0x24]);
  // The image goes behind the first 560 bytes of the firmware's instruction section, which starts
  // after the header and the data section, at 64 + dmem_size + 8.
  std::vector<uint8_t> joined(fw.begin() + 72 + dmem_size, fw.begin() + 72 + dmem_size + 560);
  joined.insert(joined.end(), image, image + len);
  // Rounds up to a multiple of 8 with zeros: 561 bytes become 568.
  joined.resize((joined.size() + 7) / 8 * 8, 0);
  cpu_halt();
  wr(0x1082, rd(0x1082, 1) & 0xFE, 1);
  wr(0x0009, rd(0x0009, 1) & 0xBF, 1);
  wr(0x1082, rd(0x1082, 1) | 0x01, 1);
  wr(0x0009, rd(0x0009, 1) | 0x40, 1);
  wr(0x1080, rd(0x1080) | 0x00010100u);
  wr(0x0080, (rd(0x0080, 2) & 0x3800) + 1, 2);
  sram_write(0x18781000, joined.data(), joined.size());
  if (ddma(0x18781000, 0, uint32_t(joined.size()), 20) < 0) return false;
  // Copies the instruction memory back out to another buffer, so the comparison below covers what
  // the CPU will fetch. The CPU stays stopped; starting it is up to the caller.
  if (ddma(0, 0x18788000, uint32_t(joined.size()), 20) < 0) return false;
  std::vector<uint8_t> back(joined.size());
  sram_read(0x18788000, back.data(), back.size());
  return back == joined;
}

void Host::dmem_write(uint32_t addr, void const* src, size_t len) {
  sram_write(0x1878F000, src, len);
  // addr counts from the start of data memory: 0x1000 is copied to 0x201000.
  EXPECT_GT(ddma(0x1878F000, addr + 0x200000, uint32_t(len), 20), 0);
}

// Depends on ring and index alone, so an expected byte can be computed for any position. The
// products wrap at 32 bits.
uint8_t pattern_byte(int ring, uint32_t i) {
  constexpr uint32_t kM1 = 0x9E3779B1u, kM2 = 0x85EBCA77u;
  const uint32_t seed = ring == 0 ? 0x1234567u : 0x89ABCDEu;
  const uint32_t x = (i * kM1) ^ seed;
  const uint32_t h = x ^ (x >> 15);
  return uint8_t((h * kM2) >> 24);
}

uint32_t skip_word(StreamSetup const& s) {
  const uint32_t period = 512u << s.rate_sel;
  if (s.gapped || !s.skip_late) return 0;
  // With rate_sel 2 and a guard of 100 this is 2048 - 500 - 825 = 723. The floor of 826 keeps the
  // result at 1 or more, since 0 stands for no skipping.
  return std::max<uint32_t>(period - 5u * uint32_t(s.guard_us), 826) - 825;
}

int start_stream(Host& host, StreamSetup const& s, int polls) {
  if (!host.load_image(stream_image().data(), stream_image().size())) {
    ADD_FAILURE() << "stream image did not load";
    return 0;
  }
  // Receive path for chip-to-host packets.
  const uint32_t v = host.rd(0x0100, 2);
  host.wr(0x0100, v | 0x008A, 2);
  host.wr(0x0608, (host.rd(0x0608) & 0xFFF70000u) | 0x00080000u);
  for (uint32_t at : {0x06A0u, 0x06A2u, 0x06A4u}) host.wr(at, 0, 2);
  host.wr(0x0290, 0x0E, 1);
  host.wr(0x010C, host.rd(0x010C, 1) & 0xFB, 1);
  // Cleared so that a 0xCB from an earlier run is not taken for this one's.
  host.wr(0x07C0, 0x00, 1);
  // Capture ring.
  if (s.igi >= 0) {
    host.wr(0x0C50, (host.rd(0x0C50) & 0xFFFFFF80u) | uint32_t(s.igi & 0x7F));
    host.wr(0x0E50, (host.rd(0x0E50) & 0xFFFFFF80u) | uint32_t(s.igi & 0x7F));
  }
  if (s.set_095c) {
    // Replaces the low 12 bits: rate_sel 2 gives 0x40 + 0x400 + 3 = 0x443.
    host.wr(0x095C, (host.rd(0x095C) & 0x7FFFF000u) + ((uint32_t(s.rate_sel) << 5) & 0xFF) + (4u << 8) + 3);
  }
  if (s.test_pattern) {
    std::vector<uint8_t> ring(65536);
    for (int r = 0; r < 2; ++r) {
      for (uint32_t i = 0; i < ring.size(); ++i) ring[i] = pattern_byte(r, i);
      host.sram_write(r == 0 ? 0x187A0000 : 0x187B0000, ring.data(), ring.size());
    }
  }
  uint8_t trailer[192] = {};
  // These bytes are the packet header that read_bank expects on the trailer: length 0xA8 = 168,
  // which with the 24-byte header makes 192.
  trailer[0] = 0xA8;
  trailer[3] = 0x80;
  trailer[11] = 0x10;
  host.sram_write(0x18701000, trailer, sizeof trailer);
  uint8_t cfg[60] = {};
  const uint32_t period = 512u << s.rate_sel;
  put32(cfg + 0x14, s.test_pattern ? 0 : 1);
  put32(cfg + 0x18, period);
  put32(cfg + 0x1C, 5u * uint32_t(s.guard_us));
  put32(cfg + 0x20, 0x80003FE0u);
  put32(cfg + 0x24, s.gapped ? 1 : 0);
  put32(cfg + 0x28, s.wedge_us);
  put32(cfg + 0x34, skip_word(s));
  host.dmem_write(0x1000, cfg, sizeof cfg);
  uint8_t table[128] = {};
  for (int r = 0; r < 2; ++r) {
    const uint32_t ring = r == 0 ? 0xB87A0000u : 0xB87B0000u;
    put32(table + 64 * r, ring);
    for (uint32_t p = 0; p < 4; ++p) {
      const uint32_t x = (r == 0 ? 0x16068u : 0x6068u) + p * 0x3FE0u;
      // A part starts 24 bytes before its data, so the first, at 0x68, has its data at 0x80. Four
      // parts of 0x3FE0 bytes and those first 128 fill the 64 KB ring.
      put32(table + 64 * r + 4 + 8 * p, ring + 0x68 + p * 0x3FE0);
      // The low 16 bits of x stay in place and the bits above move to bit 24: ring 0, part 3 has x
      // = 0x22008 and gives 0x02012008.
      put32(table + 64 * r + 8 + 8 * p, (x & 0xFFFF) | 0x00010000u | ((x >> 16) & 0xFF) << 24);
    }
  }
  host.dmem_write(0x1100, table, sizeof table);
  uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = uint8_t(i);
  host.sram_write(0x18701800, bytes, sizeof bytes);
  // Comes last, since the program works from the tables and configuration written above.
  host.cpu_start();
  for (int reads = 1; reads <= polls; ++reads) {
    if (host.rd(0x07C0, 1) == 0xCB) return reads;
  }
  return 0;
}

void BulkIn::feed(std::vector<uint8_t> const& frame) {
  const size_t kSize = 16384;
  size_t at = 0;
  // A frame is whole packets and a short one (a zero-length packet when
  // the frame is empty).
  do {
    const size_t packet = std::min<size_t>(size_t(max_packet_), frame.size() - at);
    // A frame that ends on a full packet leaves its transfer open, and the next frame's bytes are
    // appended to it.
    if (!partial_open_) {
      partial_.clear();
      partial_open_ = true;
    }
    // Happens when max_packet_ does not divide the transfer size, as a buffer that is exactly full
    // completes below. The packet that did not fit is lost.
    if (partial_.size() + packet > kSize) {
      done_.push_back({6 /* LIBUSB_TRANSFER_OVERFLOW */, partial_});
      partial_open_ = false;
      --posted;
      at += packet;
      continue;
    }
    partial_.insert(partial_.end(), frame.begin() + long(at), frame.begin() + long(at + packet));
    at += packet;
    // A full buffer or a short packet completes the transfer; an empty frame completes one with no
    // bytes.
    if (partial_.size() == kSize || packet < size_t(max_packet_)) {
      done_.push_back({0, std::move(partial_)});
      partial_ = {};
      partial_open_ = false;
      --posted;
    }
  } while (at < frame.size());
}

void BulkIn::pull() {
  // Completed transfers that nobody has taken yet are not available to the chip; feed lowers the
  // number further as it completes more.
  posted = posted_ - int(done_.size());
  std::vector<std::vector<uint8_t>> got;
  chip_.pull_in(std::max(posted, 0), got);
  for (auto const& f : got) {
    feed(f);
    if (keep_frames) frames.push_back(f);
  }
}

// Hands out waiting transfers first. Otherwise it moves the clock to the time the chip next has
// data, and gives up when the chip names no such time.
std::optional<BulkIn::Transfer> BulkIn::next() {
  for (int rounds = 0; done_.empty() && rounds < 100000; ++rounds) {
    pull();
    if (!done_.empty()) break;
    const auto due = chip_.next_in_due();
    if (!due) return std::nullopt;
    if (*due > clock_.now()) clock_.advance_to(*due);
  }
  if (done_.empty()) return std::nullopt;
  Transfer t = std::move(done_.front());
  done_.pop_front();
  return t;
}

// Expects four parts of 24 + 16352 bytes and then the trailer. On a mismatch it returns false with
// the bank partly filled.
bool read_bank(BulkIn& in, Bank& bank) {
  static constexpr uint8_t kPart[12] = {0xE0, 0x3F, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};
  static constexpr uint8_t kTrailer[12] = {0xA8, 0x00, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10};
  bank.lengths.clear();
  for (int m = 0; m < 5; ++m) {
    auto t = in.next();
    if (!t) {
      ADD_FAILURE() << "no packet for part " << m;
      return false;
    }
    // Noted before the checks, so that a failed bank still shows the length that broke it.
    bank.lengths.push_back(int(t->bytes.size()));
    if (t->status != 0) {
      ADD_FAILURE() << "status " << t->status;
      return false;
    }
    if (m < 4) {
      if (t->bytes.size() != 16376 || std::memcmp(t->bytes.data(), kPart, 12) != 0) {
        ADD_FAILURE() << "part " << m << " len " << t->bytes.size();
        return false;
      }
      std::memcpy(bank.bytes.data() + 128 + m * 16352, t->bytes.data() + 24, 16352);
    } else {
      if (t->bytes.size() != 192 || std::memcmp(t->bytes.data(), kTrailer, 12) != 0) {
        ADD_FAILURE() << "trailer len " << t->bytes.size();
        return false;
      }
      // The trailer's first 128 data bytes belong at the front of the bank, ahead of the parts:
      // 128 + 4 * 16352 = 65536. Ten stamp words fill its remaining 40 bytes.
      std::memcpy(bank.bytes.data(), t->bytes.data() + 24, 128);
      for (int w = 0; w < 10; ++w) bank.stamp[w] = get32(t->bytes.data() + 152 + 4 * w);
    }
  }
  return true;
}

}  // namespace sim::chip::testing
