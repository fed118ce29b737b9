// The helpers on the emulated RTL8822B: the channel-busy operations of a
// fixture radio on its measurement block, port 0 with the chip's own
// faults, the logic analyser, the TSF and the Jaguar3 tone table.

#include "driver/channel_busy.h"
#include "driver/clock.h"
#include "driver/la_capture.h"
#include "driver/station.h"
#include "driver/tonemask.h"
#include "driver/tx_agg.h"
#include "sim/chip/rtl8822b.h"
#include "sim/chip/chip_transport.h"
#include "tests/driver/fixture_radio.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sim::chip::CcxKnobs;
using sim::chip::RegisterFault;

// Rig for one test: an emulated chip on a hand-driven clock, reached through a real RtlAdapter.
// Member order is part of the design. Destruction runs backwards, so the adapter and the transport
// go before the chip the transport was built on, and the scoped clock is taken down before the
// clock it refers to.
struct EmuChip {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> t;
  std::optional<RtlAdapter> adapter;

  // The adapter sits in an optional because it cannot be built until the chip and the transport
  // exist; the body creates the three in that order. The options are moved into the chip, so
  // faults and presets must be filled in before the rig is constructed.
  explicit EmuChip(sim::chip::Options o = {}) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    chip = std::make_unique<sim::chip::Rtl8822b>(std::move(o), link);
    t = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter.emplace(t, log.logger, quarnell::DeviceConfig{});
  }
  RtlAdapter& a() { return *adapter; }
};

// Builds options holding a single register fault. The parameter from is the access at which the
// fault sets in: 1 hits the first one, while 2 lets one access through, which is how a test lets a
// snapshot read succeed and breaks the read-back after it.
sim::chip::Options with_fault(RegisterFault::Dir dir, uint16_t addr, int result, uint64_t from = 1) {
  sim::chip::Options o;
  RegisterFault f;
  f.dir = dir;
  f.addr = addr;
  f.result = result;
  f.from = from;
  o.faults.registers.push_back(f);
  return o;
}

// ---------------------------------------------------------- channel busy

struct BusyRadio : EmuChip {
  std::unique_ptr<test::FixtureRadio> radio;
  // The base class has already built the chip and the adapter when this body runs, so a() is
  // usable here. The knobs describe the measurement block on the chip's side and regs describes it
  // on the radio's side; a test that changes one layout has to change the other with it.
  explicit BusyRadio(CcxKnobs k = {}, quarnell::NhmRegs regs = test::kJaguar2Ccx) {
    chip->set_ccx(k);
    radio = std::make_unique<test::FixtureRadio>(a(), regs);
  }
};

TEST(ChannelBusyOnChip, ArmsTheChipsChannelLoad) {
  struct Row {
    ChannelWidth_t width;
    uint32_t period_us;
    uint16_t ticks;
    uint32_t answer;
  };
  // One tick lasts 4 us at 20 MHz and 8 us at 10 MHz. A request of 100 us is raised to 250 ticks,
  // which is 1000 us; a request of one second is cut to 60000 ticks, which is 240000 us; 100000 us
  // at 10 MHz fits as 12500 ticks. The answer is the period really armed, not the one asked for.
  const Row rows[] = {{CHANNEL_WIDTH_20, 100, 250, 1000},
                      {CHANNEL_WIDTH_20, 1000000, 60000, 240000},
                      {CHANNEL_WIDTH_10, 100000, 12500, 100000}};
  for (const Row& row : rows) {
    // A new rig for each row, so the start counter checked below can be exactly 1.
    BusyRadio r;
    r.radio->width = row.width;
    EXPECT_EQ(r.radio->ArmChannelBusy(row.period_us), row.answer);
    const sim::chip::CcxState s = r.chip->ccx();
    EXPECT_EQ(s.clm_starts, 1u);
    // Arming starts the channel load alone; the histogram must stay untouched.
    EXPECT_EQ(s.nhm_starts, 0u);
    EXPECT_EQ(s.clm_period, row.ticks);
  }
}

TEST(ChannelBusyOnChip, ReadsOrAbandonsTheMeasurement) {
  CcxKnobs k;
  // The measurement is unfinished at the first read and done at the second, so the same armed
  // period gives status 3 and then a result.
  k.clm_after_reads = 1;
  k.busy_ticks = 1000;
  BusyRadio r(k);
  r.radio->tx_submitted = 10;
  ASSERT_EQ(r.radio->ArmChannelBusy(10000), 10000u);
  // Own frames are the difference between the counter now and its value when arming: 13 - 10 = 3.
  // Starting from 10 instead of 0 shows that the earlier count is subtracted.
  r.radio->tx_submitted = 13;
  EXPECT_EQ(r.radio->GetChannelBusy().status, 3);
  const ChannelBusy b = r.radio->GetChannelBusy();
  EXPECT_EQ(b.status, 0);
  // 10000 us are 2500 ticks of 4 us, and 1000 busy ticks out of 2500 make 40 percent.
  EXPECT_EQ(b.clm_busy, 40);
  EXPECT_EQ(b.own_frames, 3u);

  // What happens between arming and reading spoils the result. A retune means the period no longer
  // describes one channel, and an energy read uses the same measurement block for itself. The two
  // have different status codes so that a caller can tell them apart.
  struct Row {
    const char* name;
    std::function<void(test::FixtureRadio&)> between;
    uint8_t status;
  };
  const Row rows[] = {
      {"retune", [](test::FixtureRadio& x) { x.SetMonitorChannel({149, 0, CHANNEL_WIDTH_20, 0}); }, 2},
      {"energy read", [](test::FixtureRadio& x) { x.GetRxEnergy(true); }, 1},
  };
  for (const Row& row : rows) {
    CcxKnobs quick;
    quick.bins[0] = 10;
    BusyRadio x(quick);
    x.radio->ArmChannelBusy(1000);
    row.between(*x.radio);
    const ChannelBusy got = x.radio->GetChannelBusy();
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_FALSE(got.valid) << row.name;
  }

  // More busy ticks than armed: a full channel.
  CcxKnobs over;
  over.busy_ticks = 0xFFFF;
  // 1000 us are 250 ticks, so 65535 busy ticks would come to far more than 100 percent if the
  // ratio were not limited.
  BusyRadio full(over);
  full.radio->ArmChannelBusy(1000);
  EXPECT_EQ(full.radio->GetChannelBusy().clm_busy, 100);
}

TEST(ChannelBusyOnChip, MeasuresAtOnceWithTheHistogram) {
  struct Row {
    quarnell::NhmRegs regs;
    sim::chip::CcxRegs chip_regs;
    uint8_t igi;
    std::array<uint8_t, 11> thresholds;
  };
  // The thresholds follow the gain index igi in steps of 4. With 140 the first is 252 and the next
  // would be 256, so the rest stop at 255 instead of wrapping round to small values in their eight
  // bits.
  const Row rows[] = {
      {test::kJaguar2Ccx, sim::chip::kCcxJaguar2, 10, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40}},
      {test::kJaguar3Ccx, sim::chip::kCcxJaguar3, 140,
       {252, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const Row& row : rows) {
    CcxKnobs k;
    // The chip must answer at the same register layout that the radio is given below, or the radio
    // would poll registers where no measurement runs.
    k.regs = row.chip_regs;
    // Three polls find the histogram unfinished and the fourth finds it done. At 1 ms a poll this
    // gives the 4 ms checked at the end.
    k.nhm_after_reads = 3;
    k.busy_ticks = 125;
    k.bins = {100, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    k.duration = 500;
    BusyRadio r(k, row.regs);
    r.radio->igi = row.igi;
    r.radio->up = false;  // nothing armed and the radio down: measured at once
    const auto t0 = r.clock.now();
    const ChannelBusy b = r.radio->GetChannelBusy();
    EXPECT_TRUE(b.valid);
    // 500 ticks of 4 us are 2000 us, and 125 busy ticks out of 500 are the 25 percent checked
    // next.
    EXPECT_EQ(b.period_us, 2000u);
    EXPECT_EQ(b.clm_busy, 25);
    EXPECT_EQ(r.chip->ccx().thresholds, row.thresholds) << int(row.igi);
    EXPECT_EQ(r.chip->ccx().nhm_period, 500);
    EXPECT_EQ(r.clock.now() - t0, 4ms);  // done at the fourth poll
  }

  // A histogram of 300 samples is no histogram; the channel load stays.
  CcxKnobs k;
  k.busy_ticks = 250;
  k.bins = {100, 100, 100};
  BusyRadio r(k);
  const RxEnergy e = r.radio->GetRxEnergy(true);
  EXPECT_FALSE(e.nhm_valid);
  EXPECT_TRUE(e.clm_valid);
  EXPECT_EQ(e.clm_busy, 50);

  // Never done: fifteen polls, 15 ms.
  CcxKnobs never;
  // A negative count means that the histogram never completes, so the radio has to give up by
  // itself. The time passes on the manual clock, and the test does not really wait.
  never.nhm_after_reads = -1;
  BusyRadio slow(never);
  const auto t0 = slow.clock.now();
  EXPECT_FALSE(slow.radio->GetRxEnergy(true).nhm_valid);
  EXPECT_EQ(slow.clock.now() - t0, 15ms);
}

// ---------------------------------------------------------------- port 0

constexpr quarnell::MacAddr kOwn{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr quarnell::MacAddr kBssid{0x0A, 0x66, 0x77, 0x88, 0x99, 0xAA};

// Arms the station identity under register faults, on a port that is already in use, and on a
// healthy chip. A failed arm returns false in each faulty row; what differs is whether the old
// port state could be put back.
TEST(StationOnChip, PortZeroFaults) {
  struct Row {
    const char* name;
    sim::chip::Options options;
    bool kept;  // the snapshot stays: the rollback did not verify
    const char* error;
  };
  const Row rows[] = {
      {"a byte of 0x614 dropped", with_fault(RegisterFault::Dir::write, 0x0614, RegisterFault::kDropByte),
       false, "Jaguar3: station identity arm did not read back; pre-arm port state restored and verified"},
      {"0x61C refused", with_fault(RegisterFault::Dir::write, 0x061C, LIBUSB_ERROR_PIPE), false,
       "Jaguar3: station identity arm did not read back; pre-arm port state restored and verified"},
      {"0x618 stops answering after the snapshot",
       with_fault(RegisterFault::Dir::read, 0x0618, LIBUSB_ERROR_IO, 2), true,
       "Jaguar3: station identity arm did not read back AND the rollback did not verify; port-0 "
       "state is unknown (Clear will retry it)"},
  };
  for (const Row& row : rows) {
    EmuChip c(row.options);
    quarnell::StationArm arm;
    EXPECT_FALSE(arm.arm(c.a(), kOwn, kBssid, 3, c.log.logger, "Jaguar3")) << row.name;
    // After a failed arm, armed() tells whether the snapshot is still held. It must be held when
    // the rollback could not be verified, because clear() needs it to try again.
    EXPECT_EQ(arm.armed(), row.kept) << row.name;
    EXPECT_TRUE(c.log.has(row.error)) << row.name;
    if (!row.kept) {
      EXPECT_EQ(c.chip->peek(0x0610, 4), 0u) << row.name;
      EXPECT_EQ(c.chip->peek(0x0102, 1) & 3, 0u) << row.name;
      continue;
    }
    // With the registers answering again, clear() restores from the kept snapshot, and then lets
    // go of it.
    c.chip->clear_faults();
    EXPECT_TRUE(arm.clear(c.a(), c.log.logger, "Jaguar3"));
    EXPECT_FALSE(arm.armed());
    EXPECT_EQ(c.chip->peek(0x0610, 4), 0u);
  }

  sim::chip::Options owned;
  // The low two bits of 0x0102 are the port's network type. A value other than zero means somebody
  // else uses the port, so arming is refused instead of overwriting that owner's addresses.
  owned.presets[0x0102] = 0x03;
  EmuChip c(owned);
  quarnell::StationArm arm;
  EXPECT_FALSE(arm.arm(c.a(), kOwn, kBssid, 3, c.log.logger, "Jaguar3"));
  EXPECT_TRUE(c.log.has("Jaguar3: station identity refused: port 0 already has net_type 3 (a beacon "
                        "or an ACK responder owns it, or an earlier session left it set)"));

  EmuChip ok;
  ASSERT_TRUE(arm.arm(ok.a(), kOwn, kBssid, 3, ok.log.logger, "Jaguar3"));
  // Addresses are stored lowest byte first: 02 11 22 33 reads back as 0x33221102, and the last two
  // BSSID bytes 99 AA read as 0xAA99.
  EXPECT_EQ(ok.chip->peek(0x0610, 4), 0x33221102u);
  EXPECT_EQ(ok.chip->peek(0x061C, 2), 0xAA99u);
  EXPECT_EQ(ok.chip->peek(0x0102, 1) & 3, 2u);
}

// ------------------------------------------------------- logic analyser

constexpr quarnell::LaRegs k8822b{false, 0x20000, 0x40000, true, false, false, 18};

struct LaChip : EmuChip {
  explicit LaChip(sim::chip::LaKnobs k) {
    // Set here for each caller, so a test names just the knobs it is about.
    k.enabled = true;
    chip->set_la(k);
  }
  quarnell::LaCapture capture() { return quarnell::LaCapture(a(), log.logger, k8822b); }
};

// A max_words of 0 sets no limit, and the whole buffer comes back. The time allowed for the
// trigger is polls times 5 ms, so 0 polls time out at once.
quarnell::LaParams la_params(int polls, uint32_t max_words = 0) {
  quarnell::LaParams p;
  p.mode = 1;
  p.poll_count = polls;
  p.poll_interval_ms = 5;
  p.max_words = max_words;
  p.trig_time = 300;
  return p;
}

TEST(LaCaptureOnChip, Runs) {
  {
    // Wrapped with the pointer one word before the end: the oldest word is
    // the one after the start.
    sim::chip::LaKnobs k;
    k.busy_polls = 2;
    k.wrapped = true;
    // The pointer counts words of 8 bytes, not bytes, hence the division.
    k.write_pointer = (0x40000 - 8) / 8;
    LaChip c(k);
    const std::vector<uint16_t> saved = {0x07C4, 0x07C8, 0x07CC, 0x0140, 0x00F4, 0x0038,
                                         0x095C, 0x08B4, 0x08FC, 0x08F8, 0x198C};
    // Each register gets its own pattern, from 0x01010101 upwards. A run that restored a wrong
    // value, or swapped two registers, would show in the comparison after the capture.
    for (size_t i = 0; i < saved.size(); ++i) c.t->write32(saved[i], 0x01010101u * uint32_t(i + 1));
    quarnell::LaCapture cap = c.capture();
    const quarnell::LaResult r = cap.run(la_params(10, 100));
    EXPECT_TRUE(r.captured);
    EXPECT_TRUE(r.wrapped);
    ASSERT_EQ(r.words.size(), 100u);
    // The last 100 of 16,384 words, oldest first.
    const uint64_t first = 0x20000 + 8 + uint64_t(16384 - 100) * 8;
    // The emulated buffer holds its own address divided by 8 in both halves of a word. Here first
    // is 261352, so both halves are 32669; the +4 vanishes in the integer division. The newest of
    // the 100 words is the one at the start of the buffer.
    EXPECT_EQ(r.words[0], (first + 4) / 8 << 32 | first / 8);
    for (size_t i = 0; i < saved.size(); ++i) {
      EXPECT_EQ(c.chip->peek(saved[i], 4), 0x01010101u * uint32_t(i + 1)) << std::hex << saved[i];
    }
    EXPECT_EQ(c.chip->peek(0x0106, 1), 0u);
  }
  {
    sim::chip::LaKnobs k;
    k.wrapped = true;
    k.write_pointer = (0x40000 - 8) / 8;
    LaChip c(k);
    quarnell::LaCapture cap = c.capture();
    const quarnell::LaResult r = cap.run(la_params(10));
    // The buffer runs from 0x20000 to 0x40000, which is 131072 bytes or 16384 words of 8 bytes.
    ASSERT_EQ(r.words.size(), 16384u);
    EXPECT_EQ(uint32_t(r.words.front()), (0x20000u + 8) / 8);
  }
  {
    LaChip c(sim::chip::LaKnobs{});
    quarnell::LaCapture cap = c.capture();
    EXPECT_TRUE(cap.run(la_params(0)).poll_timeout);
    EXPECT_TRUE(c.log.has("LaCapture: polling timeout after 0 x 5 ms — trigger never fired or no LA "
                          "block on this die"));
  }
  {
    sim::chip::LaKnobs k;
    // The arm bits written to 0x7c0 do not stick. This must be reported as a chip without the
    // block, and not as a trigger that never came.
    k.latches = false;
    LaChip c(k);
    quarnell::LaCapture cap = c.capture();
    EXPECT_TRUE(cap.run(la_params(10)).no_la_block);
    EXPECT_TRUE(c.log.has(
        "LaCapture: 0x7c0 did not latch the arm bits — no LA capture block on this die"));
  }
  {
    LaChip c(sim::chip::LaKnobs{});
    // All ones is what a dead bus reads as. The second run on the same capture object must give up
    // without a single transfer, which the unchanged transfer count proves.
    c.chip->set_sys_cfg(0xFFFFFFFF);
    quarnell::LaCapture cap = c.capture();
    EXPECT_TRUE(cap.run(la_params(10)).wedged);
    const uint64_t transfers = c.chip->control_transfers();
    EXPECT_TRUE(cap.run(la_params(10)).wedged);
    EXPECT_EQ(c.chip->control_transfers(), transfers);
  }
}

// ------------------------------------------------------------- TSF, tones

TEST(TsfOnChip, WriteNearAWrapIsReadBack) {
  EmuChip c;
  c.clock.advance(5s);
  // The low word is 16 us short of its wrap. After 30 us the high word has gone from 5 to 6 and
  // the low word stands at 14, so a mix of old and new halves would be off by 2^32.
  EXPECT_TRUE(quarnell::write_tsftr(c.a(), 0x00000005FFFFFFF0ull));
  EXPECT_EQ(c.chip->tsf(), 0x00000005FFFFFFF0ull);
  c.clock.advance(30us);
  EXPECT_EQ(c.chip->tsf(), 0x0000000600000000ull + 14);
  // A write may also move the counter backwards.
  EXPECT_TRUE(quarnell::write_tsftr(c.a(), 0x100));
  EXPECT_EQ(c.chip->tsf(), 0x100u);
}

TEST(ToneMaskOnChip, Jaguar3TableInWideMode) {
  sim::chip::Options o;
  o.presets[0x09B0] = 0x08;
  EmuChip c(o);
  // Tones lie 0.3125 MHz apart, so 5180 to 5185 MHz around a centre of 5180 covers tones 0 to 16,
  // both ends included: 17 tones.
  quarnell::tonemask::apply(c.a(), c.log.logger, 3, {36, 0, CHANNEL_WIDTH_20, 0}, 2, "5180-5185/3",
                            nullptr);
  const std::map<int, uint8_t> table = c.chip->tone_table();
  ASSERT_EQ(table.size(), 128u);
  for (const auto& [index, byte] : table) {
    // Each byte holds two tones of four bits. Seventeen tones fill bytes 0 to 7 with 0xBB and the
    // low half of byte 8; the other bytes must be written as zero, or an older mask would live on.
    const uint8_t want = index < 8 ? 0xBB : index == 8 ? 0x0B : 0x00;
    EXPECT_EQ(byte, want) << index;
  }
  EXPECT_EQ(c.chip->peek(0x0C0C, 4) & 0x8, 0x8u);
  EXPECT_EQ(c.chip->peek(0x1EE8, 4) & 0x3, 0u);
  EXPECT_TRUE(c.log.has("QUARNELL_RX_CSI_MASK: 17 tones masked (fc=5180 MHz, wgt=3), 0xc0c=0x00000008"));
}

}  // namespace
