// The chip's own frames through libusb: parts, trailers and the forms a
// part may take on the wire, cut into packets of the endpoint's size and
// ending 16 KiB transfers at short packets, on USB 3 and USB 2.

#include "tests/sim/emu/emu.h"

#include <cstring>

namespace sim::emu::test {
namespace {

using nlohmann::json;

class Framing : public EmuTest {};

// Lengths of the transfers up to and including the one that carries the
// first trailer, and their bytes joined.
struct Sent {
  std::vector<int> lengths;
  std::vector<uint8_t> bytes;
};
// Joins transfers until one ends in a trailer, and gives up after 12 or when none comes. The
// trailer is looked for at a transfer's tail, not its start, because a part cut to whole packets
// shares its transfer with the trailer behind it.
Sent until_trailer(InOrderReader& reader) {
  Sent run;
  Packet p;
  for (int n = 0; n < 12 && take(reader, p); ++n) {
    EXPECT_EQ(p.status, LIBUSB_TRANSFER_COMPLETED);
    run.lengths.push_back(int(p.bytes.size()));
    run.bytes.insert(run.bytes.end(), p.bytes.begin(), p.bytes.end());
    // The subtraction is made only when the transfer is long enough, as the sizes are unsigned and
    // would wrap.
    const size_t tail = p.bytes.size() >= kTrailerBytes ? p.bytes.size() - kTrailerBytes : 0;
    if (p.bytes.size() >= kTrailerBytes && std::equal(kTrailerTemplate.begin(), kTrailerTemplate.end(), p.bytes.begin() + long(tail))) {
      break;
    }
  }
  return run;
}

bool template_at(std::vector<uint8_t> const& b, size_t at, std::array<uint8_t, 12> const& t) {
  // The length check comes first, so bytes that end before the template does give false and are
  // not read past their end.
  return at + t.size() <= b.size() && std::equal(t.begin(), t.end(), b.begin() + long(at));
}

// A transfer ends at a short packet or when its 16384 bytes are full. A part of 16376 bytes leaves
// 1016 over in 1024-byte packets and 504 in 512-byte ones, so it ends its own transfer at both
// speeds and the same lengths are expected for both.
TEST_F(Framing, TheChipsPartsEndTransfersAtShortPackets) {
  struct Case {
    const char* name;
    json fault;  // of bank 0 at the first image start
    // Heads and cut parts of 8192, 4096 or 15360 bytes are whole packets at both sizes, so they
    // run on into what follows. With part 1's head sent twice, 8192 + 16376 bytes split into 16384
    // and 8184. A cut part 3 and the trailer make 15360 + 192 = 15552. A cut part 0 and part 1
    // make 31736, split into 16384 and 15352.
    std::vector<int> lengths;
    std::vector<size_t> part_templates;  // offsets in the bytes joined
  } const cases[] = {
      {"four parts and a trailer", nullptr, {16376, 16376, 16376, 16376, 192}, {0, 16376, 32752, 49128}},
      {"part 1's first 8,192 bytes twice",
       {{"kind", "stream"}, {"what", "head_twice"}, {"part", 1}, {"value", 8192}},
       {16376, 16384, 8184, 16376, 16376, 192},
       {0, 16376, 16376 + 8192}},
      {"part 2's first 4,096 bytes twice",
       {{"kind", "stream"}, {"what", "head_twice"}, {"part", 2}, {"value", 4096}},
       {16376, 16376, 16384, 4088, 16376, 192},
       {0, 16376, 32752, 32752 + 4096}},
      {"part 3 cut to 15,360 bytes, then the trailer",
       {{"kind", "stream"}, {"what", "cut_part"}, {"part", 3}},
       {16376, 16376, 16376, 15552},
       {0, 16376, 32752, 49128}},
      {"part 0 cut to 15,360 bytes, then part 1",
       {{"kind", "stream"}, {"what", "cut_part"}, {"part", 0}},
       {16384, 15352, 16376, 16376, 192},
       {0, 15360, 31736}},
  };
  for (int speed : {LIBUSB_SPEED_SUPER, LIBUSB_SPEED_HIGH}) {
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (speed == LIBUSB_SPEED_SUPER ? ", 1024-byte packets" : ", 512-byte packets"));
      // The faults are a list, so the single fault is wrapped in an array; the case without one
      // uses the plain chip block.
      Adapter a = brought_up(c.fault.is_null() ? json{{"model", "rtl8822b"}} : with_faults(json::array({c.fault})),
                             36, 20, speed);
      // Makes sure that the link really has the packet size this round is meant to test.
      ASSERT_EQ(libusb_get_max_packet_size(libusb_get_device(a.handle()), 0x84), speed == LIBUSB_SPEED_SUPER ? 1024 : 512);
      InOrderReader reader(a.handle(), a.ctx(), 256);
      StreamSetup s;
      s.test_pattern = true;
      ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
      const Sent run = until_trailer(reader);
      EXPECT_EQ(run.lengths, c.lengths);
      for (size_t at : c.part_templates) EXPECT_TRUE(template_at(run.bytes, at, kPartTemplate)) << at;
      EXPECT_TRUE(template_at(run.bytes, run.bytes.size() - kTrailerBytes, kTrailerTemplate));
      // The stream goes on in order behind it.
      Bank b;
      ASSERT_TRUE(read_bank(reader, b)) << b.error;
      // The loop above used up bank 0 with its trailer, so the next whole bank must carry stamp 1.
      EXPECT_EQ(b.stamp[0], 1u);
    }
  }
}

TEST_F(Framing, AFrameLongerThanATransferGoesOnInTheNext) {
  for (int speed : {LIBUSB_SPEED_SUPER, LIBUSB_SPEED_HIGH}) {
    SCOPED_TRACE(speed);
    Adapter a = brought_up(json{{"model", "rtl8822b"}}, 36, 20, speed);
    RxPath(*a.reg).apply();
    std::vector<uint8_t> sram(20000);
    // A varied pattern, so that bytes lost or repeated where the two transfers meet would fail the
    // comparison.
    for (size_t i = 0; i < sram.size(); ++i) sram[i] = uint8_t(i * 13 + 5);
    a.reg->sram_write(0x187A0000, sram.data(), sram.size());
    InOrderReader reader(a.handle(), a.ctx(), 4);
    // The transfers are posted before the chip is made to send.
    reader.start();
    ASSERT_TRUE(a.chip->send_sram(0x187A0000, sram.size()));
    Packet first, second;
    ASSERT_TRUE(take(reader, first));
    ASSERT_TRUE(take(reader, second));
    // 20000 bytes fill one transfer of 16384, which is whole packets and has no short one to end
    // it early. The other 3616 end in a short packet and so complete the second transfer.
    EXPECT_EQ(first.bytes.size(), 16384u);
    EXPECT_EQ(second.bytes.size(), 3616u);
    first.bytes.insert(first.bytes.end(), second.bytes.begin(), second.bytes.end());
    EXPECT_EQ(first.bytes, sram);
  }
}

TEST_F(Framing, APartLongerThanTheTransferOverflows) {
  for (int speed : {LIBUSB_SPEED_SUPER, LIBUSB_SPEED_HIGH}) {
    SCOPED_TRACE(speed);
    Adapter a = brought_up(json{{"model", "rtl8822b"}}, 36, 20, speed);
    RxPath(*a.reg).apply();
    // 16000 is not a multiple of either packet size. After 15 packets of 1024 there is room for
    // 640 bytes, but the part's last packet has 1016; after 31 of 512 there is room for 128, but
    // the last has 504.
    sim::usb::test::Transfers t(a.handle(), 2, 16000);
    t.post_in(2);
    // Only the lengths matter here, so the memory is sent without being filled first.
    ASSERT_TRUE(a.chip->send_sram(0x187A0000, kPartBytes));
    ASSERT_TRUE(a.chip->send_sram(0x187A0000, kTrailerBytes));
    a.usb->events(0);
    ASSERT_EQ(t.done.size(), 2u);
    EXPECT_EQ(t.done[0].status, LIBUSB_TRANSFER_OVERFLOW);
    EXPECT_EQ(t.done[0].actual, 16000);
    // The overflow ends only the transfer it hit; the next one starts cleanly with the next frame.
    EXPECT_EQ(t.done[1].status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(t.done[1].actual, int(kTrailerBytes)) << "the rest of the part is lost";
  }
}

}  // namespace
}  // namespace sim::emu::test
