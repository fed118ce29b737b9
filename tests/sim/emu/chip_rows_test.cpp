// The chip's register answers, memories and link limits reached through
// libusb: every answer at the first read after the host's action, the same
// answers held back by the bus record's faults, the SRAM window, the EP0
// limits, DDMA that cannot copy, and a table batch replayed by the
// firmware before its H2C transfer returns.

#include "tests/sim/chip/answers.h"
#include "tests/sim/chip/host.h"
#include "tests/sim/chip/standin_images.h"
#include "tests/sim/emu/emu.h"

namespace sim::emu::test {
namespace {

using nlohmann::json;
using sim::chip::testing::AnswerCase;
using sim::chip::testing::Host;

// The chip tests' host with its transfers made by libusb: vendor control
// transfers in the driver's form (address bits 16 and up in wIndex) and
// synchronous bulk-OUT.
class UsbPort final : public sim::chip::testing::Port {
 public:
  // The handle is borrowed: the port never closes it, so the adapter must outlive the port.
  explicit UsbPort(libusb_device_handle* h) : h_(h) {}
  int control_read(uint32_t addr, uint8_t* data, uint16_t len) override {
    // For address 0x18781000 wValue is 0x1000 and wIndex is 0x1878. The result is libusb's own, a
    // byte count or a negative error.
    return libusb_control_transfer(h_, 0xC0, 5, uint16_t(addr), uint16_t(addr >> 16), data, len, 500);
  }
  int control_write(uint32_t addr, uint8_t const* data, uint16_t len) override {
    // libusb takes a pointer to non-const data even for an OUT transfer, hence the copy.
    std::vector<uint8_t> copy(data, data + len);
    return libusb_control_transfer(h_, 0x40, 5, uint16_t(addr), uint16_t(addr >> 16), copy.data(), len, 500);
  }
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len) override {
    std::vector<uint8_t> copy(data, data + len);
    int moved = 0;
    const int r = libusb_bulk_transfer(h_, endpoint, copy.data(), int(len), &moved, 1000);
    // An error wins over the count, so a transfer that times out after moving some bytes returns
    // only the error.
    return r < 0 ? r : moved;
  }

 private:
  libusb_device_handle* h_;
};

class ChipOverLibusb : public EmuTest {};

TEST_F(ChipOverLibusb, EveryAnswerComesAtTheFirstRead) {
  for (AnswerCase const& c : sim::chip::testing::answer_cases()) {
    SCOPED_TRACE(c.what);
    // A new adapter for each case, so that no case finds registers or answers left by the one
    // before.
    Adapter a = plug();
    UsbPort port(a.handle());
    Host h(*a.chip, port);
    c.act(*a.chip, h);
    // Asked exactly once: a second try would hide an answer that came late.
    EXPECT_TRUE(c.seen(h));
    if (c.then) c.then(*a.chip, h);
  }
}

TEST_F(ChipOverLibusb, PowerOnValuesAndPlainRegisters) {
  for (sim::chip::testing::RegisterRow const& r : sim::chip::testing::register_rows()) {
    SCOPED_TRACE(r.what);
    Adapter a = plug();
    UsbPort port(a.handle());
    Host h(*a.chip, port);
    // Rows without an action check the value the chip has straight after it is plugged in.
    if (r.act) r.act(*a.chip, h);
    EXPECT_EQ(h.rd(r.addr, r.len), r.expected);
  }
}

TEST_F(ChipOverLibusb, ADelayedAnswerComesAtReadNPlusOneOrNever) {
  for (AnswerCase const& c : sim::chip::testing::answer_cases()) {
    for (json after : {json(1), json(7), json("never")}) {
      SCOPED_TRACE(std::string(c.what) + " after " + after.dump());
      Adapter a = plug(with_faults(
          {{{"kind", "delay"}, {"answer", sim::chip::answer_name(c.answer)}, {"after_reads", after}}}));
      UsbPort port(a.handle());
      Host h(*a.chip, port);
      c.act(*a.chip, h);
      if (after.is_number()) {
        // With 7, the first seven looks must fail and the eighth succeed, so both an early and a
        // late answer are caught.
        for (int k = 0; k < after.get<int>(); ++k) EXPECT_FALSE(c.seen(h)) << "read " << k + 1;
        EXPECT_TRUE(c.seen(h));
        if (c.then) c.then(*a.chip, h);
      } else {
        int seen = 0;
        // Ten thousand looks stand in for never. They are summed and checked once, so a failure
        // gives one message and not thousands.
        for (int k = 0; k < 10000; ++k) seen += c.seen(h);
        EXPECT_EQ(seen, 0);
      }
    }
  }
}

TEST_F(ChipOverLibusb, AWindowedWriteOf4200BytesIsTenChunksOnTwoPagesAndLandsByteExact) {
  Adapter a = plug();
  std::vector<uint8_t> data(4200);
  // The pattern repeats every 256 bytes, and 504 is not a multiple of 256, so a chunk put in its
  // neighbour's place would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  // Taken after the plug, so that the difference counts the write alone.
  const uint64_t before = a.reg->transfers();
  // Logging starts just before the write, and the calls are collected before the read-back below,
  // which would otherwise add its own control transfers to the list.
  bus_.log_calls();
  a.reg->sram_write(0x18781000, data.data(), data.size());
  EXPECT_EQ(a.reg->transfers() - before, 13u) << "0x0106, two page writes, ten data transfers";
  std::vector<std::pair<uint16_t, uint16_t>> writes;  // (wValue, wLength)
  for (auto const& c : bus_.calls()) {
    if (c.name == "libusb_control_transfer") writes.emplace_back(c.value, c.length);
  }
  // The window at 0x8000 shows 4096 bytes at a time. Eight chunks of 504 make 4032, a ninth of 64
  // fills the page, and after the second write to 0x0140 the last 104 bytes start again at 0x8000.
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0x0106, 1}, {0x0140, 2}, {0x8000, 504}, {0x81F8, 504}, {0x83F0, 504}, {0x85E8, 504}, {0x87E0, 504},
      {0x89D8, 504}, {0x8BD0, 504}, {0x8DC8, 504}, {0x8FC0, 64}, {0x0140, 2}, {0x8000, 104}};
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(a.chip->memory(0x18781000, 4200), data);
  std::vector<uint8_t> back(4200);
  a.reg->sram_read(0x18781000, back.data(), back.size());
  EXPECT_EQ(back, data);
}

TEST_F(ChipOverLibusb, TransfersOverTheLinksEp0SizeStall) {
  struct Case {
    int speed;
    uint16_t len;
    int expected;
  } const cases[] = {{LIBUSB_SPEED_SUPER, 504, 504},
                     {LIBUSB_SPEED_SUPER, 505, LIBUSB_ERROR_PIPE},
                     {LIBUSB_SPEED_HIGH, 4096, 4096},
                     {LIBUSB_SPEED_HIGH, 4097, LIBUSB_ERROR_PIPE}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " " + std::to_string(c.len));
    Adapter a = plug(json{{"model", "rtl8822b"}}, c.speed);
    // Filled with a value other than zero, so that a byte stored by a refused write would show in
    // the check of memory below.
    std::vector<uint8_t> buf(c.len, 0x5A);
    EXPECT_EQ(libusb_control_transfer(a.handle(), 0x40, 5, 0x8000, 0, buf.data(), c.len, 1000), c.expected);
    EXPECT_EQ(libusb_control_transfer(a.handle(), 0xC0, 5, 0x8000, 0, buf.data(), c.len, 1000), c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(a.chip->memory(0x18000000, 1)[0], 0) << "nothing stored";
    }
  }
}

TEST_F(ChipOverLibusb, ADdmaToWhereNoMemoryIsStaysBusy) {
  Adapter a = plug();
  // The destination has no memory behind it, so the copy cannot finish and the call ends by
  // throwing.
  EXPECT_THROW(a.reg->ddma(0x18781000, 0x00100000, 64, 20, 1000), UsbError);
  // Bit 31 is still set after the call has given up.
  EXPECT_NE(a.reg->rd(0x1208, 4) & 0x80000000u, 0u);
}

TEST_F(ChipOverLibusb, ABatchOf160BasebandWritesIsReplayedBeforeItsH2cTransferReturns) {
  Adapter a = plug();
  UsbPort port(a.handle());
  Host h(*a.chip, port);
  h.init_queues();
  // The firmware does the replay, so it has to be running before the batch is sent, and the queues
  // have to be set up before its download.
  ASSERT_TRUE(h.download_firmware(sim::chip::testing::firmware()));
  std::vector<uint8_t> batch;
  auto entry = [&](uint8_t cmd, uint16_t addr, uint32_t value) {
    // An entry is 12 bytes: the length 0x0C, the command, the address and the value with their low
    // bytes first, and four bytes the initializer leaves at zero.
    const uint8_t e[12] = {0x0C, cmd, uint8_t(addr), uint8_t(addr >> 8), uint8_t(value), uint8_t(value >> 8),
                           uint8_t(value >> 16), uint8_t(value >> 24)};
    batch.insert(batch.end(), e, e + 12);
  };
  // 160 writes go round 64 registers from 0x1D00 to 0x1DFC. Register 31, at 0x1D7C, is written for
  // k = 31, 95 and 159, so it holds 0x9F9F9F9F only once the last write is done.
  for (uint16_t k = 0; k < 160; ++k) entry(0x0A, uint16_t(0x1D00 + 4 * (k % 64)), 0x01010101u * k);
  entry(0xFF, 0, 0);
  // 160 writes and the closing entry are 161 entries of 12 bytes.
  ASSERT_EQ(batch.size(), 1932u);
  ASSERT_TRUE(h.send_page(1938 + 16, batch.data(), batch.size(), 1938));
  ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x08, 0x00, 0x0C, 0x00, 9, 0x00, 0xA0, 0x00, 0x00, 16}));
  // There is no poll between the H2C transfer and this read, so the replay must be over by the
  // time the transfer returns.
  EXPECT_EQ(h.rd(0x1D00 + 4 * (159 % 64)), 0x01010101u * 159) << "the last register at its value";
  EXPECT_EQ(h.rd(0x0244) & 0x3FFFF, h.rd(0x024C) & 0x3FFFF);
}

}  // namespace
}  // namespace sim::emu::test
