/*
 * Runs the chip-side image for one stream and puts each bank together from five data packets and a
 * trailer. run() prepares the chip, posts the USB transfers, starts the CPU and feeds packet after
 * packet to the assembler, which checks framing, sequence and deadline before a bank goes to the
 * callback. Both write to the same StreamResult. A fault during setup or streaming ends the run as
 * text in result.error, and the chip is then given back.
 */
#include "sampler/stream8822c.h"

#include "driver/clock.h"
#include "sampler/bank_assembler.h"
#include "sampler/c2h.h"
#include "sampler/chip_images.h"
#include "sampler/cpu8822c.h"
#include "sampler/inorder_reader.h"
#include "sampler/la_ring.h"
#include "sampler/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace wsdr {

static_assert(sizeof(stream8822c_bin) == 340, "the RTL8822C stream image is 340 bytes");

namespace {

constexpr int kDesc = 24;
constexpr int kKept = 128;          // ring bytes 0..127 the trailer carries
constexpr int kUnderPart2 = 24576;  // and the 24 under part 2's descriptor
constexpr int kStraysPrinted = 8;
// Ring offsets at which the five part descriptors are put; each covers 24 ring bytes, the first
// one 104 to 127.
constexpr int kWindows[5] = {104, 12328, 24576, 38224, 51872};
constexpr uint32_t kRingChip[2] = {0xB87A0000u, 0xB87B0000u};
constexpr uint32_t kRingSram[2] = {0x187A0000u, 0x187B0000u};
constexpr uint32_t kTrailerTemplateSram = 0x18701000u;
constexpr uint32_t kConfigDmem = 0x8000;
constexpr uint32_t kTableDmem = 0x8100;
// The low 16 bits repeat kWindows, as in 0x23028 with 0x3028 = 12328, so a moved window needs both
// tables changed.
constexpr uint32_t kRequestArgs[2][5] = {{0x20068, 0x23028, 0x16000, 0x19550, 0x1CAA0},
                                         {0x10068, 0x13028, 0x6000, 0x9550, 0xCAA0}};
constexpr unsigned kDrainMs = 30;
constexpr int64_t kMaxGuardUs = 1'000'000;

uint32_t le32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The first 12 bytes of a descriptor of a packet with `len` data bytes.
std::array<uint8_t, 12> descriptor(int len) {
  // The length stands in bytes 0 and 1, low byte first: 300 gives 2C 01 00 80. Bit 0x10 in byte 11
  // is the one feed() tests to tell a packet from a stray.
  std::array<uint8_t, 12> d{};
  d[0] = uint8_t(len);
  d[1] = uint8_t(len >> 8);
  d[3] = 0x80;
  d[11] = 0x10;
  return d;
}

}  // namespace

Assembler8822c::Assembler8822c(Options options, StreamResult& result, std::FILE* log)
    : opt_(options), r_(result), log_(log), bank_(size_t(kBankBytes), 0) {
  next_bank();
  k_ = 0;
}

void Assembler8822c::next_bank() {
  // p_ is 0 to 4 for the data parts, 5 for the trailer and 6 once the bank is complete, so only a
  // completed bank moves the number on.
  if (p_ == 6) ++k_;
  p_ = 0;
  info_ = BankInfo{};
  info_.seq = k_;
  info_.ring = opt_.gapped ? 0 : (k_ & 1);
  info_.igi = opt_.igi;
}

Assembler8822c::Fed Assembler8822c::feed(int status, uint8_t const* data, int len) {
  if (status != 0) throw std::runtime_error("bulk-IN status " + std::to_string(status));
  if (data == nullptr || len < kDesc || (data[11] & 0x10) == 0) {
    if (r_.strays < kStraysPrinted && log_ != nullptr) {
      char text[160];
      int at = std::snprintf(text, sizeof text, "stream: stray bank %u part %d len %d:", k_, p_, len);
      const int shown = data == nullptr ? 0 : std::clamp(len, 0, kDesc);
      for (int i = 0; i < shown; ++i) at += std::snprintf(text + at, sizeof text - size_t(at), " %02x", data[i]);
      std::fprintf(log_, "%s\n", text);
    }
    ++r_.strays;
    return Fed::stray;
  }
  const bool trailer = p_ == 5;
  const int data_len = trailer ? kTrailerPacket - kDesc : kChunkLen[size_t(p_)];
  const std::array<uint8_t, 12> want = descriptor(data_len);
  // Length and descriptor both follow from the position in the bank, so a packet of another length
  // shows here and ends the run.
  if (len != data_len + kDesc || std::memcmp(data, want.data(), want.size()) != 0) {
    throw std::runtime_error("framing: bank " + std::to_string(k_) + " part " + std::to_string(p_) + " len " +
                             std::to_string(len) + " desc " + hex12(data));
  }
  if (!trailer) {
    std::memcpy(bank_.data() + kChunkOff[size_t(p_)], data + kDesc, size_t(data_len));
    ++p_;
    return Fed::more;
  }
  // The trailer brings the bytes that the descriptors at 104 and 24576 cover in the ring. Its
  // stamps follow at 24 + 128 + 24 = 176.
  std::memcpy(bank_.data(), data + kDesc, size_t(kKept));
  std::memcpy(bank_.data() + kUnderPart2, data + kDesc + kKept, 24);
  const uint32_t seq = le32(data + 176), due = le32(data + 180), started = le32(data + 184),
                 ended = le32(data + 188);
  if (seq != k_) throw std::runtime_error("trailer seq " + std::to_string(seq) + " != " + std::to_string(k_));
  // Stamps count 5 to the microsecond and may wrap; the signed difference stays right: ended 5
  // with due 0xFFFFFFFB gives 10, that is 2 us.
  const int32_t late = int32_t(ended - due);
  info_.start_us = double(int32_t(started - due)) / 5.0;
  info_.send_us = double(int32_t(ended - started)) / 5.0;
  info_.end_us = double(late) / 5.0;
  // With a period of 1024 and a guard of 100, a bank may end at most 924 counts, or 184.8 us,
  // after it was due.
  if (!opt_.gapped && int64_t(late) > int64_t(opt_.period) - opt_.guard) {
    char text[96];
    std::snprintf(text, sizeof text, "deadline: bank %u ended %f us after due", k_, info_.end_us);
    throw std::runtime_error(text);
  }
  p_ = 6;
  complete();
  return Fed::delivered;
}

void Assembler8822c::complete() {
  uint8_t const* b = bank_.data();
  if (opt_.test_pattern) {
    uint8_t const* want = test_pattern(int(info_.ring));
    int from = 0;
    bool bad = false;
    // The rings are filled once and not captured again, so descriptors of earlier sends may stand
    // in these windows; they are left out, and so are the last 8 bytes, where the sentinel goes.
    for (int w : kWindows) {
      bad = bad || std::memcmp(b + from, want + from, size_t(w - from)) != 0;
      from = w + kDesc;
    }
    bad = bad || std::memcmp(b + from, want + from, size_t(kBankBytes - 8 - from)) != 0;
    info_.pattern_bad = bad;
  } else if (ring_used_[info_.ring & 1]) {
    // A part descriptor of an earlier send still in the ring, or the
    // image's sentinel: the ring was sent again without a new capture.
    bool stale = false;
    for (size_t p = 0; p < 5; ++p) {
      const std::array<uint8_t, 12> t = descriptor(kChunkLen[p]);
      stale = stale || std::memcmp(b + kWindows[p], t.data(), t.size()) == 0;
    }
    uint64_t last = 0;
    for (int i = 7; i >= 0; --i) last = last << 8 | b[kBankBytes - 8 + i];
    info_.stale = stale || last == kSentinel;
  }
  ring_used_[info_.ring & 1] = true;
  count_bank(r_, info_);
}

void Stream8822c::run(BankFn const& on_bank, std::atomic<bool> const* stop, StreamResult& result) {
  result = StreamResult{};
  if (cfg_.gapped && cfg_.test_pattern) {
    result.error = "gapped mode needs live data";
    return;
  }
  quarnell::Clock& clock = quarnell::clock();
  const auto began = clock.now();
  auto stopped = [&] { return stop != nullptr && stop->load(); };
  Reg& reg = session_.reg();
  La8822c la(reg);
  Cpu8822c cpu(reg);
  InOrderReader reader(session_.handle(), session_.context(), size_t(std::max(1, cfg_.transfers)));
  const int rate_sel = std::clamp(cfg_.ring.rate_sel, 0, 5);
  const uint32_t period = 512u << rate_sel;
  const int64_t guard_us = std::clamp<int64_t>(cfg_.guard_us, 0, kMaxGuardUs);
  const unsigned timeout_ms = unsigned(std::max(0, cfg_.timeout_ms));
  // Made inside the try block, so that a throwing constructor ends in result.error; a null pointer
  // then tells the end that there is nothing to restore.
  std::unique_ptr<C2hRxPath> path;
  try {
    path = std::make_unique<C2hRxPath>(reg);
    la.snapshot();
    cpu.load(stream8822c_bin, stream8822c_bin_len, false);
    path->apply(true, false);
    la.configure(cfg_.ring);
    if (cfg_.test_pattern) {
      for (int ring = 0; ring < 2; ++ring) {
        reg.sram_write(kRingSram[ring], test_pattern(ring), size_t(Assembler8822c::kBankBytes));
      }
    }
    uint8_t trailer[192] = {};
    const std::array<uint8_t, 12> t = descriptor(Assembler8822c::kTrailerPacket - kDesc);
    std::memcpy(trailer, t.data(), t.size());
    reg.sram_write(kTrailerTemplateSram, trailer, sizeof trailer);

    uint8_t config[36] = {};
    put32(config + 0x14, cfg_.test_pattern ? 0 : 1);
    put32(config + 0x18, period);
    // Microseconds become counts of 0.2 us; the clamp at 1,000,000 us keeps this at 5,000,000,
    // well within 32 bits.
    put32(config + 0x1C, uint32_t(5 * guard_us));
    put32(config + 0x20, cfg_.gapped ? 1 : 0);
    cpu.dmem_write(kConfigDmem, config, sizeof config);

    uint8_t table[256] = {};
    for (int ring = 0; ring < 2; ++ring) {
      uint8_t* half = table + 128 * ring;
      put32(half, kRingChip[ring]);
      put32(half + 4, kRingChip[ring] + 0x6000);
      for (size_t p = 0; p < 5; ++p) {
        put32(half + 8 + 12 * p, kRingChip[ring] + uint32_t(kWindows[p]));
        put32(half + 12 + 12 * p, c2h_request(kRequestArgs[ring][p]));
        // Stored low byte first, this word equals the first four bytes descriptor() makes, which
        // feed() compares with.
        put32(half + 16 + 12 * p, 0x80000000u | uint32_t(Assembler8822c::kChunkLen[p]));
      }
    }
    cpu.dmem_write(kTableDmem, table, sizeof table);

    // Transfers are posted and drained before the CPU starts, because the assembler takes the
    // first good packet for part 0 of bank 0.
    reader.start();
    result.posted = uint32_t(reader.slots());
    reader.drain(kDrainMs);
    cpu.start();

    Assembler8822c::Options opt;
    opt.period = period;
    opt.guard = 5 * guard_us;
    opt.gapped = cfg_.gapped;
    opt.test_pattern = cfg_.test_pattern;
    opt.igi = cfg_.ring.igi;
    Assembler8822c banks(opt, result);
    const double bank_us = double(period) / 5.0;
    bool go_on = true;
    while (go_on && !stopped()) {
      for (;;) {
        InOrderReader::Done d;
        if (!reader.next(d, timeout_ms)) {
          throw std::runtime_error("no packet within timeout (bank " + std::to_string(banks.k()) + " part " +
                                   std::to_string(banks.part()) + ")");
        }
        const auto came = clock.now();
        const size_t slot = reader.head();
        const Assembler8822c::Fed fed = banks.feed(d.status, d.data, d.length);
        // feed() has copied the data into the bank, so the slot can be posted again before the
        // callback, however long that takes.
        reader.pop();
        reader.submit(slot);
        if (fed == Assembler8822c::Fed::more) continue;
        if (fed == Assembler8822c::Fed::stray) {
          if (stopped()) break;
          continue;
        }
        BankInfo& info = banks.info();
        // Without gaps the deadline check keeps end_us at or below bank_us and the first term is
        // 0; with gaps, 250 us against 204.8 us gives 45.2 us.
        info.age_us = std::max(0.0, info.end_us - bank_us) +
                      std::chrono::duration<double, std::micro>(clock.now() - came).count();
        go_on = on_bank(banks.bank(), info);
        // Resets info and the part count, so it must follow the callback.
        banks.next_bank();
        break;
      }
    }
    result.seconds = std::chrono::duration<double>(clock.now() - began).count();
  } catch (std::exception const& e) {
    result.error = e.what();
  }
  // Given back as the driver left it, after an error too.
  try {
    // The CPU halts before the reader stops; each step has its own try, so that one failing does
    // not keep the rest from running.
    cpu.halt();
  } catch (std::exception const&) {
  }
  try {
    reader.stop();
  } catch (std::exception const&) {
  }
  try {
    la.restore();
  } catch (std::exception const&) {
  }
  if (path) {
    try {
      path->restore();
    } catch (std::exception const&) {
    }
  }
}

}  // namespace wsdr
