#include "sampler/stream8822b.h"

#include "driver/clock.h"
#include "sampler/bank_assembler.h"
#include "sampler/c2h.h"
#include "sampler/chip_images.h"
#include "sampler/inorder_reader.h"
#include "sampler/session.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace wsdr {

// The start sequence loads exactly the 512 bytes the chip-side code is.
static_assert(sizeof(stream8822b_bin) == 512, "the RTL8822B stream image is 512 bytes");

namespace {

using namespace std::chrono_literals;

// Chip memory of the stream (see the image's wire format): two capture
// rings of one bank each, reached by the image at 0xB8xxxxxx and by the
// host's window at 0x18xxxxxx; the trailer template and the byte table in
// SRAM; the config block and descriptor table in DMEM.
constexpr uint32_t kRingChip[2] = {0xB87A0000u, 0xB87B0000u};
constexpr uint32_t kRingSram[2] = {0x187A0000u, 0x187B0000u};
constexpr uint32_t kTrailerTemplateSram = 0x18701000u;
constexpr uint32_t kByteTableSram = 0x18701800u;
constexpr uint32_t kConfigDmem = 0x1000;
constexpr uint32_t kTableDmem = 0x1100;
constexpr uint32_t kPartWord = 0x80003FE0u;  // bytes 0-3 of the part descriptor template
// Where the image builds part p's descriptor: ring + 0x68 + p * 0x3FE0.
constexpr uint32_t kDescAt = 0x68;
constexpr uint32_t kPartStride = 0x3FE0;
// The image's C2H request word for each part of each ring. Their arguments
// come from the image's own memory map, not from the ring addresses, so
// they stand here as the image wants them.
constexpr uint32_t kRequestWords[2][4] = {{0x01016068u, 0x0101A048u, 0x0101E028u, 0x02012008u},
                                          {0x00016068u, 0x0001A048u, 0x0001E028u, 0x01012008u}};

constexpr uint16_t kReadyReg = 0x07C0;
constexpr uint8_t kReady = 0xCB;
constexpr auto kReadyWait = 1ms;
constexpr auto kPollPause = 10us;
constexpr unsigned kDrainMs = 10;
constexpr unsigned kSliceMs = 20;
constexpr auto kWedgeHold = 2ms;
constexpr uint16_t kWedgeReg = 0x0294;
constexpr uint32_t kWedged = 0x00010000u;
constexpr uint16_t kIgiReg[2] = {0x0C50, 0x0E50};
constexpr uint16_t kMarkerWindow = 0x8800;  // byte v of the byte table through the window
constexpr int kIdle = -1;
constexpr int kMaxRetries = 16;
constexpr int64_t kMaxGuardUs = 1'000'000;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

class Run {
 public:
  Run(Session& session, StreamCfg const& cfg, std::atomic<bool> const* stop, StreamResult& r)
      : session_(session),
        cfg_(cfg),
        stop_(stop),
        r_(r),
        reg_(session.reg()),
        la_(reg_),
        cpu_(reg_),
        reader_(session.handle(), session.context(), size_t(std::max(1, cfg.transfers))),
        clock_(quarnell::clock()) {
    rate_sel_ = std::clamp(cfg.ring.rate_sel, 0, 5);
    period_ = 512u << rate_sel_;
    guard_us_ = std::clamp<int64_t>(cfg.guard_us, 0, kMaxGuardUs);
    guard_ = 5 * guard_us_;
    skip_word_ = cfg.gapped || !cfg.skip_late ? 0 : std::max<int64_t>(int64_t(period_) - guard_, 826) - 825;
    live_gain_ = cfg.igi_source != nullptr && cfg.ring.igi >= 0 && !cfg.gapped && !cfg.test_pattern;
    // Four banks' time plus the guard, at least 20 ms.
    const double rate = 80e6 / double(1u << rate_sel_);
    first_timeout_ms_ =
        std::max<unsigned>(20, unsigned((4.0 * 8192.0 / rate * 1e6 + double(guard_us_)) / 1000.0));
    timeout_ms_ = unsigned(std::max(0, cfg.timeout_ms));
  }

  void go(BankFn const& on_bank) {
    const auto began = clock_.now();
    C2hRxPath path(reg_);
    la_.snapshot();
    BankAssembler::Options opt;
    opt.period = period_;
    opt.guard = guard_;
    opt.gapped = cfg_.gapped;
    opt.test_pattern = cfg_.test_pattern;
    BankAssembler banks(opt, r_, {cfg_.on_drop, cfg_.on_pulse});
    start(path, false);

    while (!stopped()) {
      if (!one_bank(banks, path, on_bank)) break;
    }

    // Normal end: the chip is given back as the driver left it.
    r_.seconds = std::chrono::duration<double>(clock_.now() - began).count();
    try {
      cpu_.halt();
    } catch (std::exception const&) {
    }
    reader_.stop();
    la_.restore();
    path.restore();
  }

 private:
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

  void start(C2hRxPath& path, bool restart) {
    cpu_.load(stream8822b_bin, sizeof stream8822b_bin);
    if (restart) {
      // A short break in the receive DMA lets a half-sent frame go.
      const uint32_t v = reg_.rd(0x0100, 1);
      reg_.wr(0x0100, v & 0xF7, 1);
      reg_.wr(0x0100, v, 1);
    }
    path.apply(true, false);
    la_.configure(cfg_.ring);
    bit7_[0] = uint8_t(reg_.rd(kIgiReg[0], 1) & 0x80);
    bit7_[1] = uint8_t(reg_.rd(kIgiReg[1], 1) & 0x80);
    if (bit7_[0] == bit7_[1]) {
      steps_.assign(kBoth.begin(), kBoth.end());
    } else {
      steps_.assign(kEach.begin(), kEach.end());
    }
    position_ = kIdle;
    applied_ = cfg_.ring.igi;
    in_flight_ = false;

    if (cfg_.test_pattern) {
      for (int ring = 0; ring < 2; ++ring) {
        reg_.sram_write(kRingSram[ring], test_pattern(ring), BankAssembler::kBankBytes);
      }
    }
    uint8_t trailer[192] = {};
    trailer[0] = 0xA8;  // 168 bytes behind the descriptor
    trailer[3] = 0x80;
    trailer[11] = 0x10;
    reg_.sram_write(kTrailerTemplateSram, trailer, sizeof trailer);

    uint8_t config[60] = {};
    put32(config + 0x14, cfg_.test_pattern ? 0 : 1);
    put32(config + 0x18, period_);
    put32(config + 0x1C, uint32_t(guard_));
    put32(config + 0x20, kPartWord);
    put32(config + 0x24, cfg_.gapped ? 1 : 0);
    put32(config + 0x28, uint32_t(cfg_.wedge_us));
    put32(config + 0x34, uint32_t(skip_word_));
    cpu_.dmem_write(kConfigDmem, config, sizeof config);

    uint8_t table[128] = {};
    for (int ring = 0; ring < 2; ++ring) {
      uint8_t* half = table + 64 * ring;
      put32(half, kRingChip[ring]);
      for (uint32_t p = 0; p < 4; ++p) {
        put32(half + 4 + 8 * p, kRingChip[ring] + kDescAt + p * kPartStride);
        put32(half + 8 + 8 * p, kRequestWords[ring][p]);
      }
    }
    cpu_.dmem_write(kTableDmem, table, sizeof table);

    // Last, so that the window stays on the byte table's page for the live
    // gain's marker reads.
    uint8_t bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = uint8_t(i);
    reg_.sram_write(kByteTableSram, bytes, sizeof bytes);

    reader_.start();
    r_.posted = uint32_t(reader_.slots());
    reader_.drain(kDrainMs);
    cpu_.start();
    // The image says it is ready; the run goes on whatever it says.
    const auto until = clock_.now() + kReadyWait;
    while (reg_.rd(kReadyReg, 1) != kReady && clock_.now() < until) clock_.sleep_for(kPollPause);
  }

  // Waits for the head packet in slices; false when none came in time or
  // the stop flag was seen (then stopped() tells).
  bool wait(InOrderReader::Done& d, unsigned timeout_ms) {
    unsigned left = timeout_ms;
    for (;;) {
      const unsigned slice = std::min(left, kSliceMs);
      if (reader_.next(d, slice)) return true;
      left -= slice;
      if (stopped() || left == 0) return false;
    }
  }

  // One bank to its end. False when the run ends normally.
  bool one_bank(BankAssembler& banks, C2hRxPath& path, BankFn const& on_bank) {
    for (;;) {
      const bool first = banks.k() == 0 && banks.m() == 0 && !banks.awaiting_second() && r_.restarts < 2;
      InOrderReader::Done d;
      if (!wait(d, first ? first_timeout_ms_ : timeout_ms_)) {
        if (stopped()) return false;
        no_packet(banks, path);
        continue;
      }
      const auto handed = clock_.now();
      const size_t slot = reader_.head();
      const BankAssembler::Fed fed = banks.feed(d.status, d.data, d.length);
      reader_.pop();
      reader_.submit(slot);
      if (fed == BankAssembler::Fed::more) continue;
      if (fed == BankAssembler::Fed::dropped) return true;
      return deliver(banks, on_bank, handed);
    }
  }

  bool deliver(BankAssembler& banks, BankFn const& on_bank, quarnell::Clock::time_point trailer_came) {
    BankInfo& info = banks.info();
    if (in_flight_) {
      if (position_ != kIdle || banks.k() < settle_) {
        info.igi = -1;
      } else {
        in_flight_ = false;
        info.igi = applied_;
      }
    } else {
      info.igi = applied_;
    }
    if (live_gain_) gain_step(banks.k());
    // The chip's lag after the bank's last sample, and the host's since
    // the trailer came.
    const double bank_us = double(period_) / 5.0;
    info.age_us = std::max(0.0, info.end_us - bank_us) +
                  std::chrono::duration<double, std::micro>(clock_.now() - trailer_came).count();
    const bool go_on = on_bank(banks.bank(), info);
    banks.next_bank();
    return go_on;
  }

  // One step of the live gain a delivered bank: at most one register
  // access, so that a gain change never holds a bank up.
  void gain_step(uint32_t k) {
    if (position_ == kIdle) {
      target_ = uint8_t(cfg_.igi_source->load() & 0x7F);
      if (target_ == applied_) return;
      position_ = 0;
      retries_ = 0;
    }
    const GainStep step = steps_[size_t(position_)];
    const uint8_t v = uint8_t(bit7_[step.reg] | target_);
    try {
      switch (step.op) {
        case 0:
          // The image sees which value is coming.
          reg_.rd(uint16_t(kMarkerWindow | v), 1);
          ++position_;
          break;
        case 1: {
          reg_.wr(kIgiReg[step.reg], v, 1);
          in_flight_ = true;
          timeval zero{0, 0};
          libusb_handle_events_timeout_completed(session_.context(), &zero, nullptr);
          // The banks already in the host's hands, and the few the chip has
          // in flight, were captured before the write landed.
          settle_ = int64_t(k) + 3 + int64_t(reader_.completed_at_head() / 5);
          ++position_;
          break;
        }
        default:
          if (reg_.rd(kIgiReg[step.reg], 1) == v) {
            if (++position_ == int(steps_.size())) {
              applied_ = target_;
              position_ = kIdle;
            }
          } else {
            if (retries_ > 15) throw std::runtime_error("live gain: the IGI write does not hold");
            ++retries_;
            while (position_ > 0 && steps_[size_t(position_)].op != 0) --position_;
          }
          break;
      }
    } catch (UsbError const&) {
      if (retries_ >= kMaxRetries) throw;
      if (cfg_.gain_retries != nullptr) cfg_.gain_retries->fetch_add(1);
      ++retries_;  // the same step again at the next bank
    }
  }

  void no_packet(BankAssembler& banks, C2hRxPath& path) {
    const uint32_t k = banks.k();
    const int m = banks.m();
    bool wedged = false;
    try {
      if ((reg_.rd(kWedgeReg, 4) & kWedged) != 0) {
        clock_.sleep_for(kWedgeHold);
        wedged = (reg_.rd(kWedgeReg, 4) & kWedged) != 0;
      }
    } catch (UsbError const&) {
      // No answer to the test: not a wedge we can tell.
    }
    if (wedged) {
      r_.c2h_wedged = true;
      reader_.stop();
      try {
        // Pulse the receive DMA to free the stuck packet for the next run.
        const uint32_t v = reg_.rd(0x0100, 2);
        reg_.wr(0x0100, v & 0xFFF5, 2);
        clock_.sleep_for(kWedgeHold);
        reg_.wr(0x0100, v, 2);
      } catch (UsbError const&) {
      }
      throw std::runtime_error("C2H wedged (bank " + std::to_string(k) + " part " + std::to_string(m) + ")" +
                               chip_state(reg_, cpu_));
    }
    const bool first = k == 0 && m == 0;
    const std::string state = first ? chip_state(reg_, cpu_) : std::string();
    if (!first || r_.restarts >= 2) {
      throw std::runtime_error("no packet within timeout (bank " + std::to_string(k) + " part " + std::to_string(m) +
                               ")" + state);
    }
    std::fprintf(stderr, "stream: no first packet in %u ms, starting again%s\n", first_timeout_ms_, state.c_str());
    ++r_.restarts;
    cpu_.halt();
    reader_.stop();
    start(path, true);
    banks.restart();
  }

  Session& session_;
  StreamCfg const& cfg_;
  std::atomic<bool> const* stop_;
  StreamResult& r_;
  Reg& reg_;
  La8822b la_;
  Cpu8822b cpu_;
  InOrderReader reader_;
  quarnell::Clock& clock_;

  int rate_sel_ = 1;
  uint32_t period_ = 1024;
  int64_t guard_us_ = 0;
  int64_t guard_ = 0;
  int64_t skip_word_ = 0;
  unsigned first_timeout_ms_ = 20;
  unsigned timeout_ms_ = 200;

  // Live gain, set again by each start sequence.
  bool live_gain_ = false;
  std::vector<GainStep> steps_;
  uint8_t bit7_[2] = {0, 0};
  int position_ = kIdle;
  int retries_ = 0;
  int applied_ = -1;
  uint8_t target_ = 0;
  bool in_flight_ = false;
  int64_t settle_ = 0;
};

}  // namespace

std::string chip_state(Reg& reg, Cpu8822b& cpu) {
  try {
    const uint32_t now = reg.rd(0x0568, 4);
    uint8_t head[20];
    cpu.dmem_read(kConfigDmem, head, sizeof head);
    auto word = [&](int at) {
      return uint32_t(head[at]) | uint32_t(head[at + 1]) << 8 | uint32_t(head[at + 2]) << 16 |
             uint32_t(head[at + 3]) << 24;
    };
    uint32_t r[7];
    const uint16_t regs[7] = {0x0294, 0x07C0, 0x0288, 0x0284, 0x0280, 0x010C, 0x0290};
    for (int i = 0; i < 7; ++i) r[i] = reg.rd(regs[i], 4);
    char text[320];
    std::snprintf(text, sizeof text,
                  "; magic %08x seq %u state %u t_arm %u now %u r294 %08x r7c0 %08x r288 %08x r284 %08x r280 %08x "
                  "r10c %08x r290 %08x",
                  word(0), word(4), word(8), word(16), now, r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
    return text;
  } catch (std::exception const& e) {
    return std::string("; state unreadable: ") + e.what();
  }
}

void Stream8822b::run(BankFn const& on_bank, std::atomic<bool> const* stop, StreamResult& result) {
  result = StreamResult{};
  if (cfg_.gapped && cfg_.test_pattern) {
    result.error = "gapped mode needs live data";
    return;
  }
  Run run(session_, cfg_, stop, result);
  run.go(on_bank);
}

}  // namespace wsdr
