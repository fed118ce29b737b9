// Beacons aired by the emulated RTL8822B and its TSF: the reserved page and
// port 0 when arming, the rollback when a write is refused or a read
// throws, stopping, the TBTT moved by whole TUs, finely and to a phase, and
// TSF reads and writes; arguments of any size.
#include "driver/jaguar2/beacon.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/jaguar2/radiotap_frames.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

namespace j2b {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTxBuf = 0x18780000;
// The beacon lies at the page boundary in the transmit buffer. Pages are 128 bytes, so page()
// looks 1938 * 128 = 248064 bytes past kTxBuf.
constexpr uint16_t kBoundary = 1938;

// A beacon frame: its address 2 (bytes 10-15) and address 3 (16-21) known.
std::vector<uint8_t> beacon_body(size_t n) {
  // The bounds checks in the loop let the tests ask for bodies too short for their addresses, down
  // to zero bytes.
  std::vector<uint8_t> b = j2fix::dot11(n, 0x80, true);
  const uint8_t addr2[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t addr3[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  for (size_t i = 0; i < 6; ++i) {
    if (10 + i < n) b[10 + i] = addr2[i];
    if (16 + i < n) b[16 + i] = addr3[i];
  }
  return b;
}

// Rig for the beacon tests. Beacons is built from the adapter, the mutex, the firmware object and
// the station, so it is declared after them and destroyed before them. The station is shared on
// purpose: arming it makes port 0 taken from the beacon's point of view. Accessors ending in
// _locked are called with device_mutex held.
struct BeaconRig {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<jaguar2::HalmacJaguar2Fw> fw;
  quarnell::StationArm station;
  std::mutex device_mutex;
  std::unique_ptr<jaguar2::Beacons> beacons;

  explicit BeaconRig(sim::chip::Options o = {}) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    chip = std::make_unique<sim::chip::Rtl8822b>(std::move(o), link);
    // Puts the chip into the state after a bring-up on channel 36 at 20 MHz, so no firmware has to
    // be loaded first.
    chip->preset_brought_up(36, 20);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter = std::make_unique<RtlAdapter>(transport, log.logger, config);
    fw = std::make_unique<jaguar2::HalmacJaguar2Fw>(*adapter, log.logger, jaguar2::ChipVariant::kRtl8822b);
    // No bring-up runs here to work out the boundary, so it is set by hand. It has to equal the
    // constant that page() uses, or the tests would look at the wrong memory.
    fw->rsvd_boundary = kBoundary;
    beacons = std::make_unique<jaguar2::Beacons>(*adapter, log.logger, device_mutex, *fw, station);
  }

  // Wraps the body in a radiotap header, as a caller of the driver would. The size given is that
  // of the body alone, which is what must arrive in the page.
  bool start(size_t body = 100, int interval = 100) {
    const auto f = j2fix::Radiotap().rate(2).frame(beacon_body(body));
    return beacons->start(f.data(), f.size(), interval);
  }
  uint32_t reg(uint32_t a, int n = 4) const { return chip->peek(a, n); }
  std::vector<uint8_t> page(size_t n) const { return chip->memory(kTxBuf + uint32_t(kBoundary) * 128, n); }
  // Starts the part of a test that is looked at: register accesses are traced from here, and
  // lines() leaves out messages logged earlier.
  void mark() {
    transport->set_tracing(true);
    lines_before = log.messages().size();
  }
  std::vector<std::string> lines() {
    auto all = log.messages();
    return {all.begin() + long(std::min(lines_before, all.size())), all.end()};
  }
  // Values written to one address, in the order of writing, so a test can check a sequence such as
  // off and then on.
  std::vector<uint32_t> writes_of(uint32_t addr) const {
    std::vector<uint32_t> out;
    for (const auto& a : transport->trace())
      if (a.op == 'w' && a.addr == addr) out.push_back(a.value);
    return out;
  }
  // Goes through the adapter like the driver's own writes. Called after mark() it would show up in
  // writes_of(), so the tests set the TSF before marking.
  void set_tsf(uint64_t tsf) {
    adapter->rtw_write<uint32_t>(0x0560, uint32_t(tsf));
    adapter->rtw_write<uint32_t>(0x0564, uint32_t(tsf >> 32));
  }
  size_t lines_before = 0;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(Jaguar2Beacon, ArmingWritesThePageAndTakesPortZero) {
  BeaconRig rig;
  // A bit that arming does not own. It must survive: 0x00001000 becomes 0x00401000, with bit 22
  // added and nothing else changed.
  rig.adapter->rtw_write<uint32_t>(0x0420, 0x00001000);
  rig.mark();
  ASSERT_TRUE(rig.start(100, 100));
  // The page starts with a transmit descriptor of 48 bytes, followed by the frame.
  const auto p = rig.page(48 + 100);
  ASSERT_EQ(p.size(), 148u);
  // The descriptor's length field counts the frame without descriptor and without radiotap header.
  EXPECT_EQ(le32(&p[0]) & 0xFFFF, 100u);
  EXPECT_EQ(le32(&p[0]) >> 24 & 1, 1u);
  EXPECT_EQ(le32(&p[0]) >> 31, 1u);
  EXPECT_EQ(le32(&p[32]) >> 15 & 1, 1u);
  EXPECT_EQ(le32(&p[28]) & 0xFFFF, 0x9154u);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 48, p.end()), beacon_body(100)) << "the radiotap header stripped";
  // Both addresses come out of the frame itself: bytes 10 to 15 go to 0x0610 and bytes 16 to 21 to
  // 0x0618, lowest byte first.
  EXPECT_EQ(rig.reg(0x0610), 0x33221102u);
  EXPECT_EQ(rig.reg(0x0614, 2), 0x5544u);
  EXPECT_EQ(rig.reg(0x0618), 0xCCBBAA02u);
  EXPECT_EQ(rig.reg(0x061C, 2), 0xEEDDu);
  EXPECT_EQ(rig.reg(0x0102, 1) & 3, 3u);
  EXPECT_EQ(rig.reg(0x0554, 2), 100u);
  // 0x10 is the value with beaconing off, so the enable is bit 3.
  EXPECT_EQ(rig.reg(0x0550, 1), 0x18u);
  EXPECT_EQ(rig.reg(0x0420), 0x00401000u);
  EXPECT_EQ(rig.lines().back(),
            "beacon(J2): beacon@rsvd_boundary, net_type->AP, BCN_CTRL=0x18, EN_BCNQ_DL (interval 100 TU)");
  std::lock_guard lock(rig.device_mutex);
  EXPECT_TRUE(rig.beacons->owns_port0_locked());
  EXPECT_EQ(rig.beacons->interval_locked(), 100);
}

TEST(Jaguar2Beacon, IntervalAndShortBeacons) {
  {
    BeaconRig rig;
    // An interval of 0 goes into the register as it is, but the timing is reckoned with 100 TU.
    // Without that, the shift below would have no period to work from.
    ASSERT_TRUE(rig.start(100, 0));
    EXPECT_EQ(rig.reg(0x0554, 2), 0u);
    // 512 us is exactly half a TU and rounds up to one, so 1024 us are applied.
    EXPECT_EQ(rig.beacons->adjust_timing(512), 1024);
    EXPECT_EQ(rig.log.messages().back(),
              "beacon(J2): TBTT shift 1 TU (1024 us) via one-shot interval 100->101->100 TU + rsvd-page re-download");
  }
  {
    BeaconRig rig;
    rig.adapter->rtw_write<uint32_t>(0x0610, 0x12345678);
    rig.adapter->rtw_write<uint32_t>(0x0618, 0x9ABCDEF0);
    // 23 bytes are one short of a full 802.11 header. The frame is still downloaded, but its
    // addresses are not copied, and the port registers keep what they held before.
    ASSERT_TRUE(rig.start(23, 100));
    EXPECT_EQ(rig.reg(0x0610), 0x12345678u);
    EXPECT_EQ(rig.reg(0x0618), 0x9ABCDEF0u);
    EXPECT_EQ(rig.page(48 + 23).size(), 71u);
  }
  {
    // An interval the 16-bit register cannot hold is aired and reckoned
    // with as its largest value, never as its low bits.
    BeaconRig rig;
    ASSERT_TRUE(rig.start(100, 65536 + 100));
    EXPECT_EQ(rig.reg(0x0554, 2), 0xFFFFu);
    std::lock_guard lock(rig.device_mutex);
    EXPECT_EQ(rig.beacons->interval_locked(), 0xFFFF);
  }
}

TEST(Jaguar2Beacon, RefusalsAndFailedDownloads) {
  {
    BeaconRig rig;
    const quarnell::MacAddr own{0x02, 1, 2, 3, 4, 5}, bssid{0x02, 9, 8, 7, 6, 5};
    // The station takes the port first. The beacon must be refused before anything is sent, so the
    // count of bulk transfers stays at zero.
    ASSERT_TRUE(rig.station.arm(*rig.adapter, own, bssid, 3, rig.log.logger, "Jaguar2"));
    rig.mark();
    EXPECT_FALSE(rig.start());
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                               "beacon-tbtt(J2): refused: a station identity owns port 0 (ClearStationIdentity first)"}));
    EXPECT_EQ(rig.transport->bulk_outs(), 0u);
  }
  {
    sim::chip::Options o;
    // The page download comes before the port is taken. When it fails, the network type is still 0
    // and there is nothing to undo.
    o.faults.chip.page_refused = true;
    BeaconRig rig(o);
    rig.mark();
    EXPECT_FALSE(rig.start());
    EXPECT_EQ(rig.lines().back(), "beacon(J2): rsvd-page beacon download failed");
    EXPECT_EQ(rig.reg(0x0102, 1) & 3, 0u);
    EXPECT_FALSE(rig.beacons->stop()) << "nothing to stop";
  }
  // An empty frame has nothing to air, and 70000 bytes do not fit a 16-bit length, whose largest
  // value is 65535.
  for (const size_t body : {size_t(0), size_t(70000)}) {
    BeaconRig rig;
    EXPECT_FALSE(rig.start(body)) << body;
    EXPECT_TRUE(rig.log.has("beacon(J2): rsvd-page beacon download failed")) << body;
  }
  {
    // A radiotap length past the frame: nothing is stripped.
    BeaconRig rig;
    std::vector<uint8_t> f = beacon_body(40);
    // Byte 2 is the low byte of the radiotap length, so the header claims at least 255 bytes in a
    // frame of 40.
    f[2] = 0xFF;
    ASSERT_TRUE(rig.beacons->start(f.data(), f.size(), 100));
    const auto p = rig.page(48 + 40);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 48, p.end()), f);
    EXPECT_FALSE(rig.beacons->start(nullptr, 100, 100));
  }
}

TEST(Jaguar2Beacon, ARefusedWriteRollsTheArmBack) {
  // One refused register shows both ends of a rollback. 0x0550 is written when arming and again
  // when undoing it, so the number of refusals decides whether the undo gets through.
  sim::chip::RegisterFault refused;
  refused.dir = sim::chip::RegisterFault::Dir::write;
  refused.addr = 0x0550;
  refused.result = -1;
  {
    BeaconRig rig;
    // The arm's own write is refused and the rollback's write to the same register succeeds.
    refused.count = 1;
    rig.chip->add_fault(refused);
    EXPECT_FALSE(rig.start());
    EXPECT_TRUE(rig.log.has("beacon(J2): StartBeacon failed mid-arm (a register write was refused) - rolled back"));
    EXPECT_EQ(rig.reg(0x0550, 1), 0x10u);
    EXPECT_EQ(rig.reg(0x0420) & (1u << 22), 0u);
    EXPECT_EQ(rig.reg(0x0102, 1) & 3, 0u);
    EXPECT_FALSE(rig.beacons->stop()) << "the rollback landed: nothing to stop";
  }
  {
    BeaconRig rig;
    refused.count = 0;  // for good
    rig.chip->add_fault(refused);
    EXPECT_FALSE(rig.start());
    EXPECT_TRUE(rig.log.has(
        "beacon(J2): StartBeacon failed mid-arm (a register write was refused) and the rollback did not land - "
        "StopBeacon will retry the disable"));
    {
      // The beacon is not usable, yet the port still counts as owned, so that stop() knows there
      // is something left to switch off. The lock ends with this block because a std::mutex must
      // not be locked twice by one thread, and Beacons was given the same one.
      std::lock_guard lock(rig.device_mutex);
      EXPECT_TRUE(rig.beacons->owns_port0_locked());
      EXPECT_FALSE(rig.beacons->stored_locked());
    }
    EXPECT_FALSE(rig.beacons->stop());
    EXPECT_TRUE(rig.log.has("beacon(J2): StopBeacon - a disable write was refused; retry StopBeacon"));
    // Once writes succeed again the retried stop() finishes the job, and a further call finds
    // nothing to do.
    rig.chip->clear_faults();
    EXPECT_TRUE(rig.beacons->stop());
    EXPECT_EQ(rig.reg(0x0550, 1), 0x10u);
    EXPECT_FALSE(rig.beacons->stop());
  }
}

TEST(Jaguar2Beacon, AThrowingReadRollsBackAndGoesOn) {
  BeaconRig rig;
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.addr = 0x0102;
  // A single failed read: the arm throws, and the reads of the rollback work again.
  f.count = 1;
  f.result = -1;
  rig.chip->add_fault(f);
  // The exception still reaches the caller after the rollback; the log line and the released port
  // show that the cleanup ran first.
  EXPECT_THROW(rig.start(), std::ios_base::failure);
  EXPECT_TRUE(rig.log.has("beacon(J2): StartBeacon failed mid-arm (a register access threw) - rolled back"));
  std::lock_guard lock(rig.device_mutex);
  EXPECT_FALSE(rig.beacons->owns_port0_locked());
}

TEST(Jaguar2Beacon, PayloadUpdatesAndStopping) {
  BeaconRig rig;
  const auto update = j2fix::Radiotap().frame(beacon_body(60));
  // A payload can only replace one that is on the air. Without a beacon the call is refused and
  // nothing is started.
  EXPECT_FALSE(rig.beacons->update_payload(update.data(), update.size()));
  EXPECT_TRUE(rig.log.has("beacon(J2): UpdateBeaconPayload without an active beacon"));
  EXPECT_FALSE(rig.beacons->stop());

  ASSERT_TRUE(rig.start());
  // The new frame is shorter, 60 bytes instead of 100, and replaces the page without a new start.
  EXPECT_TRUE(rig.beacons->update_payload(update.data(), update.size()));
  const auto p = rig.page(48 + 60);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 48, p.end()), beacon_body(60));

  EXPECT_TRUE(rig.beacons->stop());
  EXPECT_EQ(rig.log.messages().back(), "beacon(J2): stopped (EN_BCN off, EN_BCNQ_DL off, net_type->NoLink)");
  EXPECT_EQ(rig.reg(0x0550, 1), 0x10u);
  EXPECT_EQ(rig.reg(0x0420) & (1u << 22), 0u);
  EXPECT_EQ(rig.reg(0x0102, 1) & 3, 0u);
  EXPECT_FALSE(rig.beacons->stop());
}

TEST(Jaguar2Beacon, CoarseShiftsByWholeUnits) {
  struct Row {
    int interval;
    int shift;
    int applied;
    int one_shot;  // 0: nothing written
  };
  // Shifts are rounded to whole TUs of 1024 us, halves away from zero: 511 gives 0, 512 gives 1,
  // and -1536, or -1.5 TU, gives -2. The one-shot interval must stay between 1 and 65535. With an
  // interval of 2, a shift of -3 TU is therefore cut to -1, and INT_MIN at 100 TU gives -99 TU.
  const Row rows[] = {
      {100, 511, 0, 0},         {100, -511, 0, 0},        {100, 512, 1024, 101},
      {100, -1536, -2048, 98},  {2, -3072, -1024, 1},     {100, 1535, 1024, 101},
      {100, INT_MAX, (65535 - 100) * 1024, 65535},        {100, INT_MIN, -99 * 1024, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shift);
    BeaconRig rig;
    ASSERT_TRUE(rig.start(100, row.interval));
    rig.mark();
    EXPECT_EQ(rig.beacons->adjust_timing(row.shift), row.applied);
    const auto writes = rig.writes_of(0x0554);
    if (row.one_shot == 0) {
      EXPECT_TRUE(writes.empty());
      // The one bulk transfer is the page from start(). A shift that rounds to zero must not
      // download it again.
      EXPECT_EQ(rig.transport->bulk_outs(), 1u);
      continue;
    }
    // The interval is changed for a single period and then put back. Left in place, it would move
    // the beacon again with each period.
    EXPECT_EQ(writes, (std::vector<uint32_t>{uint32_t(row.one_shot), uint32_t(row.interval)}));
    std::lock_guard lock(rig.device_mutex);
    const int64_t period = int64_t(row.interval) * 1024;
    // C++ keeps the sign of the dividend, so the period is added before the second modulo. For
    // -2048 at 102400 us the phase is 100352.
    EXPECT_EQ(rig.beacons->tbtt_phase_locked(), ((row.applied % period) + period) % period);
  }
  BeaconRig none;
  EXPECT_EQ(none.beacons->adjust_timing(4096), 0) << "no beacon";
}

TEST(Jaguar2Beacon, ACoarseShiftWaitsPastATbttThatIsNear) {
  struct Row {
    int64_t before_tbtt_us;
    std::chrono::microseconds wait;
  };
  // 10 ms ahead of a TBTT is too near to change the interval, so the driver waits 15 ms, which is
  // 5 ms past it. 30 ms ahead it writes at once.
  for (const Row row : {Row{10000, 15000us}, Row{30000, 0us}}) {
    BeaconRig rig;
    ASSERT_TRUE(rig.start(100, 100));
    const uint64_t period = 102400;
    // A TBTT falls where the TSF is a multiple of the period. This places the counter the wanted
    // distance before the fiftieth one.
    rig.set_tsf(50 * period - uint64_t(row.before_tbtt_us));
    rig.mark();
    const auto t0 = rig.clock.now();
    ASSERT_EQ(rig.beacons->adjust_timing(1024), 1024);
    quarnell::Clock::time_point one_shot_at{};
    // Finds the moment of the one-shot write; 101 is the interval of 100 lengthened by one TU.
    for (const auto& a : rig.transport->trace())
      if (a.op == 'w' && a.addr == 0x0554 && a.value == 101) one_shot_at = a.at;
    EXPECT_EQ(one_shot_at - t0, row.wait) << row.before_tbtt_us;
  }
}

TEST(Jaguar2Beacon, FineShiftTogglesTheTsf) {
  BeaconRig rig;
  ASSERT_TRUE(rig.start());
  rig.set_tsf(0x123456789ULL);
  rig.mark();
  EXPECT_EQ(rig.beacons->adjust_timing_fine(300), 300);
  // Beaconing is off while the TSF is being changed, and back on afterwards.
  EXPECT_EQ(rig.writes_of(0x0550), (std::vector<uint32_t>{0x10, 0x18}));
  // Setting the counter back by 300 us makes the next TBTT come 300 us later. Unlike the coarse
  // shift, this changes the time base for good.
  EXPECT_EQ(rig.writes_of(0x0560), (std::vector<uint32_t>{0x23456789u - 300}));
  EXPECT_EQ(rig.writes_of(0x0564), (std::vector<uint32_t>{0x1}));
  EXPECT_EQ(rig.log.messages().back(), "beacon(J2): fine TBTT shift 300 us (TSF toggle + rsvd-page re-download)");
  // The extreme value has no positive counterpart in an int, so the subtraction must be done in a
  // wider type. Taking away -2^31 adds 0x80000000 to the counter.
  EXPECT_EQ(rig.beacons->adjust_timing_fine(INT_MIN), INT_MIN);
  EXPECT_EQ(rig.chip->tsf(), 0x123456789ULL - 300 + 0x80000000ULL);
  BeaconRig none;
  EXPECT_EQ(none.beacons->adjust_timing_fine(300), 0);
}

TEST(Jaguar2Beacon, PinningKeepsTheTsfAndSetsThePhase) {
  struct Row {
    int interval;
    int offset;
    int phase;
  };
  // The phase is the offset reduced into one period and never negative: -100 becomes 102400 - 100
  // = 102300, and three periods plus 7 become 7. With an interval of 2 the period is 2048 us,
  // which divides INT_MIN exactly, so that phase is 0.
  const Row rows[] = {{100, -100, 102300}, {100, 5000, 5000}, {100, 102400 * 3 + 7, 7},
                      {2, INT_MIN, int(((int64_t(INT_MIN) % 2048) + 2048) % 2048)}, {100, INT_MAX, INT_MAX % 102400}};
  for (const Row& row : rows) {
    BeaconRig rig;
    ASSERT_TRUE(rig.start(100, row.interval));
    rig.set_tsf(0x5000000000ULL + 777);
    rig.mark();
    EXPECT_EQ(rig.beacons->pin_tbtt(row.offset), row.phase) << row.offset;
    EXPECT_EQ(rig.chip->tsf(), 0x5000000000ULL + 777) << "the time base is put back";
    // The TSF is written twice: first moved back by the phase, so that the beacon timing settles
    // there, then returned to its old value.
    const auto lows = rig.writes_of(0x0560);
    ASSERT_EQ(lows.size(), 2u);
    // For phase 102300 the difference is negative and wraps in 32 bits, just as the low register
    // does.
    EXPECT_EQ(lows[0], uint32_t(777 - row.phase));
    EXPECT_EQ(rig.writes_of(0x0550), (std::vector<uint32_t>{0x10, 0x18}));
    // Taken after pin_tbtt() has returned, for the accessor below.
    std::lock_guard lock(rig.device_mutex);
    EXPECT_EQ(rig.beacons->tbtt_phase_locked(), row.phase);
  }
  BeaconRig rig;
  ASSERT_TRUE(rig.start());
  rig.beacons->pin_tbtt(-100);
  EXPECT_EQ(rig.log.messages().back(),
            "beacon(J2): TBTT pinned to TSF%%interval == 102300 us (TSF-preserving; requested -100)");
}

TEST(Jaguar2Beacon, TsfReadAcrossAWrapOfItsLowWordAndWrite) {
  BeaconRig rig;
  // Each transfer takes 10 us: the low word wraps between the first high
  // and low reads.
  rig.set_tsf(0x00000007FFFFFFF0ULL);
  // The counter is 16 us before the wrap. A high read after 10 us still gives 7 and a low read
  // after 20 us gives 4; joined, they would be about 2^32 us too small.
  rig.transport->set_latency_us(10);
  const uint64_t got = rig.beacons->read_tsf();
  EXPECT_GE(got, 0x0000000800000000ULL);
  // Leaves 256 us for the transfers that the read itself takes.
  EXPECT_LT(got, 0x0000000800000100ULL);

  // Without latency no time passes between the write and the check, so the values can be compared
  // exactly.
  rig.transport->set_latency_us(0);
  EXPECT_TRUE(rig.beacons->write_tsf(0x0000000123450000ULL));
  EXPECT_EQ(rig.chip->tsf(), 0x0000000123450000ULL);
}

}  // namespace
}  // namespace j2b
