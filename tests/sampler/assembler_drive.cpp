/*
 * Turns any byte string into a run of packets for a BankAssembler and records each rule the
 * assembler breaks. The first byte sets the options; after that an op byte, modulo 9, picks a
 * packet shape whose details come from the bytes behind it. The driver keeps its own count of
 * banks that ended, delivered or dropped, and holds the assembler's bank number against it. A
 * runtime_error is counted and followed by a new assembler with the same options, so one input can
 * run through several.
 */
#include "tests/sampler/assembler_drive.h"

#include "sampler/bank_assembler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace wsdr::test {

namespace {

// Reads past the end give 0, so an op cut short by the end of the input still builds its whole
// packet.
class Bytes {
 public:
  Bytes(uint8_t const* p, size_t n) : p_(p), n_(n) {}
  bool left() const { return at_ < n_; }
  uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }

 private:
  uint8_t const* p_;
  size_t n_;
  size_t at_ = 0;
};

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// len counts the bytes behind the 24 of the descriptor: 0x3FE0 is 16376 - 24, and 0xA8 is 192 -
// 24.
void descriptor(uint8_t* d, uint16_t len) {
  std::memset(d, 0, 24);
  d[0] = uint8_t(len);
  d[1] = uint8_t(len >> 8);
  d[3] = 0x80;
  d[11] = 0x10;
}

constexpr char const* kErrorTexts[] = {"framing: bank ", "deadline: bank ", "trailer seq ", "bulk-IN status "};

class Driver {
 public:
  Driver(DriveStats& s) : s_(s) { fresh(); }

  // The hooks hold this, so a Driver must stay where it was built. New settings count only from
  // the next call here.
  void fresh() {
    expected_ = 0;
    last_k_ = 0;
    BankAssembler::Options o;
    o.period = 512u << rate_;
    o.guard = 20;
    o.gapped = gapped_;
    o.test_pattern = pattern_;
    BankAssembler::Hooks h;
    h.on_drop = [this](bool early) {
      ++s_.dropped;
      check(a_->k() == expected_, "a drop out of order");
      check(early == (a_->k() < 4), "on_drop's flag is not k < 4");
      ++expected_;
    };
    h.on_pulse = [this] { ++pulses_; };
    r_ = StreamResult{};
    a_ = std::make_unique<BankAssembler>(o, r_, h, nullptr);
  }

  // 0xC1, for example, is 193: rate 1, so a period of 1024, with both flags set.
  void settings(uint8_t b) {
    rate_ = b % 6;
    gapped_ = (b & 0x40) != 0;
    pattern_ = (b & 0x80) != 0;
  }

  void feed(int status, uint8_t const* data, int len) {
    ++s_.completions;
    // Only the packet's own bytes: a read past them is a finding.
    std::unique_ptr<uint8_t[]> copy;
    // With a length of 0 or less the copy stays null, and the assembler gets the null pointer with
    // that length.
    if (len > 0) {
      copy = std::make_unique<uint8_t[]>(size_t(len));
      std::memcpy(copy.get(), data, size_t(len));
    }
    try {
      const BankAssembler::Fed f = a_->feed(status, copy.get(), len);
      check(a_->k() >= last_k_, "the bank number moved back");
      last_k_ = a_->k();
      if (f == BankAssembler::Fed::delivered) {
        ++s_.delivered;
        check(a_->k() == expected_ && a_->info().seq == expected_, "a bank delivered out of order");
        check(a_->info().ring == (gapped_ ? 0u : (expected_ & 1)), "a bank from the wrong ring");
        ++expected_;
        a_->next_bank();
        last_k_ = a_->k();
      }
      // A result other than more must leave k at the count of ended banks, so a bank given up
      // without on_drop shows here.
      check(a_->k() == expected_ || f == BankAssembler::Fed::more, "a bank that ended neither way");
    } catch (std::runtime_error const& e) {
      bool known = false;
      for (char const* t : kErrorTexts) known = known || std::string(e.what()).rfind(t, 0) == 0;
      check(known, std::string("an unknown fault: ") + e.what());
      ++s_.errors;
      fresh();
    }
  }

  uint32_t k() const { return a_->k(); }
  uint32_t skipped() const { return r_.skipped; }

 private:
  // The run goes on after a problem; only the first 20 are kept.
  void check(bool ok, std::string const& what) {
    if (!ok && s_.problems.size() < 20) s_.problems.push_back(what);
  }

  DriveStats& s_;
  std::unique_ptr<BankAssembler> a_;
  StreamResult r_;
  uint32_t expected_ = 0;
  uint32_t last_k_ = 0;
  uint64_t pulses_ = 0;
  int rate_ = 1;
  bool gapped_ = false;
  bool pattern_ = false;
};

}  // namespace

DriveStats drive_assembler(uint8_t const* data, size_t n) {
  DriveStats s;
  Bytes in(data, n);
  Driver d(s);
  d.settings(in.u8());
  d.fresh();
  // Twice the largest packet, since the last op copies up to 16640 bytes. Bytes stay from op to
  // op.
  std::vector<uint8_t> p(2 * 16384);
  while (in.left()) {
    const uint8_t op = in.u8();
    switch (op % 9) {
      case 0:
      case 1: {  // a part, perhaps with a byte changed
        descriptor(p.data(), 0x3FE0);
        std::fill(p.begin() + 24, p.begin() + 16376, uint8_t(op));
        if (op & 0x80) p[in.u8() % 24] ^= in.u8();
        d.feed(0, p.data(), 16376);
        break;
      }
      case 2: {  // a whole bank on time
        descriptor(p.data(), 0x3FE0);
        for (int part = 0; part < 4; ++part) d.feed(0, p.data(), 16376);
        std::memset(p.data(), 0, 192);
        descriptor(p.data(), 0xA8);
        // The bank number and skip count are read only now, as feeding the four parts may have
        // changed them.
        const uint32_t due = in.u32();
        put32(p.data() + 152, d.k());
        put32(p.data() + 156, due);
        for (int w : {160, 172, 176, 180}) put32(p.data() + w, due + in.u8());
        put32(p.data() + 164, due + 512 + in.u8());
        put32(p.data() + 188, d.skipped());
        d.feed(0, p.data(), 192);
        break;
      }
      case 3: {  // a trailer: sequence near the bank number, counts and stamps from the bytes
        std::memset(p.data(), 0, 192);
        descriptor(p.data(), 0xA8);
        const uint8_t how = in.u8();
        const uint32_t seq = (how & 3) == 3 ? in.u32() : d.k() + (how & 3);
        // Skips that agree with the jump: at k 5 with 1 skipped, sequence 7 carries 3.
        const uint32_t skips = (how & 4) ? in.u32() : d.skipped() + (seq - d.k());
        const uint32_t due = in.u32();
        put32(p.data() + 152, seq);
        put32(p.data() + 156, due);
        for (int w : {160, 164, 172, 176, 180, 184}) {
          // Sign-extended, so a stamp can also lie before due: 0xFFFF gives due - 1.
          const uint32_t off = (how & 8) ? in.u32() : (how & 32) ? uint32_t(int32_t(int16_t(in.u16()))) : in.u8();
          put32(p.data() + w, due + off);
        }
        put32(p.data() + 168, (how & 16) ? in.u32() : uint32_t(in.u8() % 4));
        put32(p.data() + 188, skips);
        if (how & 0x80) p[in.u8() % 24] ^= in.u8();
        d.feed(0, p.data(), 192);
        break;
      }
      case 4: {  // any length, any bytes, marked C2H or not
        static constexpr int kLengths[] = {0, 23, 24, 192, 300, 4088, 8184, 15552, 16376, 16383, 16384};
        const uint8_t pick = in.u8();
        const int len = pick < 200 ? kLengths[pick % 11] : int(in.u16() % 16385);
        for (int i = 0; i < len; ++i) p[size_t(i)] = in.u8();
        if (len > 11 && (pick & 1)) p[11] |= 0x10;
        d.feed(0, p.data(), len);
        break;
      }
      case 5: {  // a head that came twice: A, then the rest as B
        const int v = 1024 * (1 + in.u8() % 16);
        descriptor(p.data(), 0x3FE0);
        std::fill(p.begin() + 24, p.begin() + 16384, uint8_t(in.u8()));
        if (v <= 15360) descriptor(p.data() + v, 0x3FE0);
        d.feed(0, p.data(), 16384);
        // Up to 2 bytes around v - 8: 1014 to 1018 for v = 1024. The cap keeps B within A's 16384
        // bytes.
        const int b = std::max(0, v - 8 + int(int8_t(in.u8())) % 3);
        d.feed(in.u8() & 1 ? 0 : 1, p.data() + 24, std::min(b, 16384 - 24));
        break;
      }
      case 6: {  // part 3 cut with the trailer behind it
        descriptor(p.data(), 0x3FE0);
        std::memset(p.data() + 15360, 0, 192);
        descriptor(p.data() + 15360, 0xA8);
        // Number and skip count are each right or one too high, independently.
        put32(p.data() + 15360 + 152, d.k() + (in.u8() & 1));
        put32(p.data() + 15360 + 188, d.skipped() + (in.u8() & 1));
        d.feed(0, p.data(), 15552);
        break;
      }
      case 7:  // a transfer that did not complete
        d.feed(1 + in.u8() % 6, p.data(), int(in.u8()));
        break;
      default:  // a length libusb never gives
        d.feed(0, p.data(), (op & 1) ? -int(in.u8()) - 1 : 16385 + in.u8());
        break;
    }
  }
  return s;
}

}  // namespace wsdr::test
