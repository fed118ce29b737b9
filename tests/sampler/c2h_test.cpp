// The chip-to-host path on the emulated chip: what apply sets and restore
// gives back, the request word, and the test kit's packet and reader.
#include "tests/sampler/sampler_fixture.h"

#include "sampler/c2h.h"
#include "sampler/c2h_kit.h"
#include "sim/usb/record.h"

#include <map>

namespace wsdr::test {
namespace {

using C2hTest = SamplerTest;

// Values the eleven registers hold before a run, all bits that apply
// changes set the other way.
const std::map<uint16_t, std::pair<int, uint32_t>> kBefore = {
    {0x0100, {2, 0x0FC5}}, {0x0608, {4, 0xF0F7002F}}, {0x06A0, {2, 0x1111}}, {0x06A2, {2, 0x2222}},
    {0x06A4, {2, 0x3333}}, {0x0290, {1, 0x2E}},       {0x010C, {1, 0xFF}},   {0x07C0, {1, 0x55}},
    {0x0601, {1, 0x80}},   {0x029C, {2, 0x1234}},     {0x02A0, {2, 0xBEEF}},
};

// Each entry is {width in bytes, value}; wr() takes the value before the width, so the pair goes
// in swapped.
void preset(Reg& reg) {
  for (auto const& [addr, v] : kBefore) reg.wr(addr, v.second, v.first);
}

// Reads at the widths preset() wrote with, since a narrower read would miss damage in the upper
// bytes.
void expect_before(Reg& reg) {
  for (auto const& [addr, v] : kBefore) EXPECT_EQ(reg.rd(addr, v.first), v.second) << hex32(addr);
}

// Where apply changes only some bits, the rest must survive: with a set, 0x0100 goes from 0x0FC5
// to 0x0FCF (bits 1 and 3 set), and with b set to 0x0F05 (bits 6 and 7 cleared). For b, 0x029C
// must end as 0xBEEF, the value preset() put in 0x02A0.
TEST_F(C2hTest, ApplySetsTheReceivePathForEitherForm) {
  struct Case {
    bool a, b;
    std::map<uint16_t, uint32_t> after;  // registers apply changed
  };
  const Case cases[] = {
      {true, false,
       {{0x0100, 0x0FCF}, {0x0608, 0xF0FF0000}, {0x06A0, 0}, {0x06A2, 0}, {0x06A4, 0}, {0x0290, 0x0E},
        {0x010C, 0xFB}, {0x07C0, 0}}},
      {false, true,
       {{0x0100, 0x0F05}, {0x0290, 0x0E}, {0x010C, 0xFB}, {0x07C0, 0}, {0x0601, 0x00}, {0x029C, 0xBEEF}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.a);
    open();
    preset(reg());
    {
      // The inner scope ends the path while the session is still open, because its destructor has
      // to write the old values back through reg().
      C2hRxPath path(reg());
      path.apply(c.a, c.b);
      for (auto const& [addr, v] : kBefore) {
        // A register missing from c.after must still hold its preset value, so an unwanted write
        // to any of the eleven shows up too.
        auto it = c.after.find(addr);
        EXPECT_EQ(reg().rd(addr, v.first), it != c.after.end() ? it->second : v.second) << hex32(addr);
      }
    }
    expect_before(reg());  // the destructor gave them back
    // The next form starts from a newly opened session, with nothing left over from this one.
    session.reset();
  }
}

// In the first case apply stops half-way and restore must still put everything back; in the
// second, one failing write must not keep restore from the registers after it.
TEST_F(C2hTest, RestoreGivesBackAllElevenOnceEvenAroundFailingWrites) {
  struct Case {
    const char* name;
    uint16_t failing;       // a write that fails for good
    bool fails_in_apply;    // it fails inside apply, which then throws
  };
  const Case cases[] = {
      {"apply throws part-way", 0x06A2, true},
      {"one write of restore fails", 0x0290, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    preset(reg());
    C2hRxPath path(reg());
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::write;
    f.addr = c.failing;
    f.result = LIBUSB_ERROR_IO;
    if (c.fails_in_apply) {
      // The fault goes in before apply here, so that apply meets it, and is lifted again so that
      // restore can write every register. In the other branch it goes in after apply and only
      // restore meets it.
      chip->add_fault(f);
      EXPECT_THROW(path.apply(true, false), UsbError);
      chip->clear_faults();
    } else {
      path.apply(true, false);
      chip->add_fault(f);
    }
    log();
    path.restore();
    std::vector<std::string> written;
    for (Ctl const& x : controls()) written.push_back(hex32(x.addr));
    // Reads would be counted here as well, so exactly 11 transfers means one write per register,
    // with no read and no second try of the failed one.
    EXPECT_EQ(written.size(), 11u) << "every register tried";
    chip->clear_faults();
    for (auto const& [addr, v] : kBefore) {
      // The write that would have given this register its old value failed, so it still holds what
      // apply set.
      if (!c.fails_in_apply && addr == c.failing) continue;
      EXPECT_EQ(reg().rd(addr, v.first), v.second) << hex32(addr);
    }
    log();
    // A second call finds nothing left to give back. The destructor can therefore follow an
    // explicit restore() without overwriting newer values.
    path.restore();
    EXPECT_TRUE(controls().empty()) << "restore writes once";
    session.reset();
  }
}

// The low 16 bits stay, bits 16 to 23 move to the top byte and 0x01 takes their place: 0xB87A0000
// loses B8 and becomes 7A 01 0000. 0x2012008 loses its 02 and keeps 01, giving 0x01012008.
TEST_F(C2hTest, RequestWordsMoveAddressBits16To23UpAndDropTheTopByte) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0xB87A0000, 0x7A010000}, {0xB87B0000, 0x7B010000}, {0x16068, 0x01016068}, {0x6068, 0x00016068},
      {0x2012008, 0x01012008},
  };
  for (auto const& [x, word] : cases) EXPECT_EQ(c2h_request(x), word) << hex32(x);
}

TEST_F(C2hTest, PacketsCarryTheirLengthMarkAndXorshiftPayload) {
  // Both ends of the range are refused: an empty payload, and 0x4000 bytes.
  for (size_t n : {size_t(0), size_t(0x4000)}) {
    try {
      C2hPacket::make(n, 1);
      ADD_FAILURE() << n;
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(), "C2H payload out of range");
    }
  }
  // A 24-byte header comes first, then one payload byte for each xorshift step, the low byte of
  // the new state: 0x00042021 gives 0x21.
  const C2hPacket p = C2hPacket::make(3, 1);
  const std::vector<uint8_t> want = {3, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     // xorshift from 1: 0x00042021, 0x04080601, 0x9DCCA8C5
                                     0x21, 0x01, 0xC5};
  EXPECT_EQ(p.bytes(), want);
  // Zero is a fixed point of xorshift, so seed 0 gives an all-zero payload.
  const C2hPacket zeros = C2hPacket::make(100, 0);
  EXPECT_EQ(std::count(zeros.bytes().begin() + 24, zeros.bytes().end(), 0), 100);

  // Same length, other seed: the headers agree and the payloads differ. The last argument of
  // verify() decides whether the payload counts.
  const C2hPacket other = C2hPacket::make(3, 2);
  EXPECT_TRUE(p.verify(other.bytes().data(), other.size(), false));
  EXPECT_FALSE(p.verify(other.bytes().data(), other.size(), true));
  EXPECT_TRUE(p.verify(p.bytes().data(), p.size(), true));
  for (size_t len : {size_t(0), size_t(26), size_t(28), size_t(100000)}) {
    EXPECT_FALSE(p.verify(want.data(), len, false)) << len;  // nothing read past the given length
  }
  EXPECT_FALSE(p.verify(nullptr, 27, false));
}

class C2hReaderTest : public SamplerTest {
 protected:
  static constexpr uint32_t kStage = 0x18790000;
  static constexpr uint32_t kOther = 0x18792000;

  void SetUp() override {
    open();
    path = std::make_unique<C2hRxPath>(reg());
    path->apply(true, false);  // frames leave only on a path set for them
  }
  // The path goes before the base tears down, as its destructor still writes registers through
  // reg().
  void TearDown() override {
    path.reset();
    SamplerTest::TearDown();
  }
  std::unique_ptr<C2hRxPath> path;
};

TEST_F(C2hReaderTest, AStagedPacketComesBackAndOtherFramesAndTimeOutsAreCounted) {
  const C2hPacket p = C2hPacket::make(1001, 77);  // 1025 bytes: a short packet ends its transfer
  c2h_stage(reg(), kStage, p);
  c2h_stage(reg(), kOther, C2hPacket::make(1001, 78));
  C2hReader reader(session->handle(), session->context(), 16384, 4);
  ASSERT_TRUE(reader.start());

  EXPECT_EQ(reader.wait(p, true, 1200), -1) << "nothing sent";
  EXPECT_EQ(reader.timed_out(), 8u) << "each of the four timed out at 500 and 1000 ms, and went again";

  // Two frames that are not p arrive ahead of the real one. wait() must count them and go on until
  // p matches.
  chip->send_sram(kOther, p.size());
  chip->send_sram(kOther, 300);
  chip->send_sram(kStage, p.size());
  // The counter is static and shared by all readers, so only its growth from here on is compared.
  const uint32_t callbacks = C2hReader::g_callbacks.load();
  EXPECT_EQ(reader.wait(p, true, 100), 1);
  EXPECT_EQ(reader.matched(), 1u);
  EXPECT_EQ(reader.other_frames(), 2u);
  EXPECT_EQ(reader.errors(), 0u);
  EXPECT_GE(C2hReader::g_callbacks.load() - callbacks, 3u);

  sim::usb::Fault bad;
  bad.op = sim::usb::Op::bulk_in;
  bad.status = LIBUSB_TRANSFER_ERROR;
  bus.add_fault(id, bad);
  chip->send_sram(kOther, 300);  // the failed transfer leaves it to the next one
  EXPECT_EQ(reader.wait(p, true, 100), -1);
  EXPECT_EQ(reader.errors(), 1u);
  EXPECT_EQ(reader.wait(p, true, 0), -1) << "no time, no wait";

  const uint32_t others = reader.other_frames();
  chip->send_sram(kOther, 300);
  reader.drain(10);
  EXPECT_GE(reader.other_frames(), others + 1);
}

// Frames never run out here, so drain() has to look at its clock between frames; one that waited
// for silence would not return.
TEST_F(C2hReaderTest, ADrainFedWithoutEndEndsOnItsClock) {
  C2hReader reader(session->handle(), session->context(), 16384, 4);
  ASSERT_TRUE(reader.start());
  bus.feed_numbered(id, -1);
  const auto t0 = clock.now();
  EXPECT_TRUE(ends_on_worker([&] { reader.drain(10); }, [&] { bus.use_chip_in(id); }));
  EXPECT_GE(clock.now() - t0, std::chrono::milliseconds(10));
  EXPECT_LE(clock.now() - t0, std::chrono::milliseconds(12));
  EXPECT_GT(reader.other_frames(), 0u);
  EXPECT_EQ(reader.errors(), 0u);
}

// The count is clamped at both ends. Without the lower bound, -5 would turn into a huge size_t.
TEST_F(C2hReaderTest, SlotCountsAreKeptWithinOneTo64) {
  for (auto [asked, kept] : {std::pair{0, 1}, std::pair{-5, 1}, std::pair{64, 64}, std::pair{65, 64}}) {
    C2hReader reader(session->handle(), session->context(), 1024, asked);
    EXPECT_EQ(reader.slot_count(), size_t(kept)) << asked;
  }
}

TEST_F(C2hReaderTest, StopLeavesHeldTransfersToFreeThemselvesWhenTheStackLetsGo) {
  // The knobs are read, changed and set again, so that the others keep their values.
  sim::usb::UsbKnobs k = bus.knobs(id);
  k.hold_cancelled = true;
  bus.set_knobs(id, k);
  {
    C2hReader reader(session->handle(), session->context(), 16384, 3);
    ASSERT_TRUE(reader.start());
    log();
    reader.stop();
  }
  // Counts the frees in the bus's call log, so it can be asked before and after the release.
  auto frees = [&] {
    int n = 0;
    for (auto const& c : bus.calls()) n += c.name == "libusb_free_transfer";
    return n;
  };
  EXPECT_EQ(frees(), 0) << "held by the stack: not freed yet";
  EXPECT_EQ(bus.release(id), 3);
  timeval zero{0, 0};
  // The reader is already destroyed when these callbacks run, so each transfer must free itself
  // without touching it. The zero timeout handles what is pending and returns at once.
  libusb_handle_events_timeout_completed(session->context(), &zero, nullptr);
  EXPECT_EQ(frees(), 3);
}

}  // namespace
}  // namespace wsdr::test
