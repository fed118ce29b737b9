// TX power, MAC features, CCA and measurements, test signals and
// diagnostics of the radio on the emulated chip, brought up for injection.

#include "driver/jaguar3/txpkt_pwr_bank.h"
#include "tests/driver/jaguar3/rx_rig.h"
#include "tests/driver/radiotap_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace j3test;
using sim::chip::RegisterFault;

// Refuses writes to one register. from counts matching writes from 1, so from = 2 lets the first
// one through. count is how many are refused, and 0 means no end: a count of 1 lets a rollback or
// a retry succeed, while 0 makes those fail too.
RegisterFault refuse_write(uint16_t addr, uint64_t count = 0, uint64_t from = 1) {
  RegisterFault f;
  f.dir = RegisterFault::Dir::write;
  f.addr = addr;
  f.from = from;
  f.count = count;
  f.result = -9;  // PIPE
  return f;
}
// The read side, with the opposite default: one failure unless the caller asks for more. A count
// of 0 again means every read of the register fails.
RegisterFault fail_read(uint16_t addr, uint64_t count = 1) {
  RegisterFault f;
  f.dir = RegisterFault::Dir::read;
  f.addr = addr;
  f.count = count;
  f.result = -1;  // IO
  return f;
}

// ---- TX power ----

TEST(TxPowerOps, CapsByDie) {
  for (const Die d : {Die::c, Die::e}) {
    RxRig r(d);
    const auto c = r.make().GetTxPowerCaps();
    const bool e = d == Die::e;
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.max_index, 127);
    EXPECT_EQ(c.qdb_per_step, 1);
    EXPECT_EQ(c.feature_flag, e ? 0 : 1);
    // The index runs from 0 to 127 in steps of 1 qdB, so an offset of 127 either way can reach
    // from one end of the range to the other.
    EXPECT_EQ(c.min_offset_qdb, -127);
    EXPECT_EQ(c.max_offset_qdb, 127);
    EXPECT_EQ(c.cap_flags, (std::array<bool, 3>{true, true, !e}));
  }
}

TEST(TxPowerOps, ReferenceFromOverrideAndOffsetWithClamps) {
  RxRig r(Die::c);
  auto& d = r.make();
  d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_TRUE(r.log.has("Jaguar3: TX power reference set to 0x28 (both paths) (per-rate diffs zeroed)"));
  // An override of -1 means none, and the base is then the 40 (0x28) logged above. The sum is
  // clamped to 0..127 and the flag tells which end was hit: 40 - 44 = -4 gives 0 and low, 120 + 10
  // = 130 gives 127 and high, 60 + 5 = 65 sets neither.
  struct Case {
    int override_index;
    int offset_qdb;
    int index;
    bool low, high;
  } cases[] = {{-1, 0, 40, false, false}, {-1, -44, 0, true, false}, {120, 10, 127, false, true},
               {60, 5, 65, false, false}};
  for (const auto& c : cases) {
    d.SetTxPowerIndexOverride(c.override_index);
    // The setter returns the offset it accepted, not the resulting index. It answers -44 even
    // though the index below stops at 0.
    EXPECT_EQ(d.SetTxPowerOffsetQdb(c.offset_qdb), c.offset_qdb);
    const auto st = d.GetTxPowerState();
    EXPECT_EQ(st.agc_ref[0], c.index) << c.override_index << " " << c.offset_qdb;
    EXPECT_EQ(st.agc_ref[1], c.index);
    EXPECT_EQ(st.clamped_low, c.low);
    EXPECT_EQ(st.clamped_high, c.high);
  }
  const auto st = d.GetTxPowerState();
  EXPECT_TRUE(st.valid);
  EXPECT_EQ(st.index_override, 60);
  EXPECT_EQ(st.offset_qdb, 5);
  // Steps equal quarter decibels here because one step is 1 qdB.
  EXPECT_EQ(st.offset_steps, 5);
  EXPECT_TRUE(st.agc_ref_valid);
  EXPECT_FALSE(st.rate_diffs_active);
}

// Writes to the per-rate difference words since the mark.
size_t diff_writes(RxRig& r) {
  size_t n = 0;
  for (const auto& a : r.trace()) n += a.op == 'w' && a.addr >= 0x3A00 && a.addr <= 0x3A7C;
  return n;
}

TEST(TxPowerOps, Rtl8822eBasesPowerByRateAndReferencesOnly) {
  RxRig r(Die::e);
  auto& d = r.up_on({6, 0, CHANNEL_WIDTH_20, 0});  // no 2.4 GHz bases in the efuse: 0xFF
  auto st = d.GetTxPowerState();
  // With the bases blank in the efuse the reference falls back to 75. The offset of -5 later
  // brings it to 70.
  EXPECT_EQ(st.agc_ref[0], 75);
  EXPECT_EQ(Access3::txpwr_state(d).base_a, 75);
  EXPECT_FALSE(Access3::txpwr_state(d).needs_full);
  // An offset applies the references alone; a full application the
  // power-by-rate table.
  r.mark();
  EXPECT_EQ(d.SetTxPowerOffsetQdb(-5), -5);
  EXPECT_EQ(d.GetTxPowerState().agc_ref[0], 70);
  EXPECT_EQ(diff_writes(r), 0u);
  r.mark();
  EXPECT_TRUE(d.ReApplyTxPower());
  EXPECT_GT(diff_writes(r), 0u);
  // Still 70: a full application starts from the base of 75 again and does not add the offset a
  // second time.
  EXPECT_EQ(d.GetTxPowerState().agc_ref[0], 70);
}

TEST(TxPowerOps, SettersRecordBeforeBringUpAndSaturate) {
  RxRig r(Die::c);
  auto& d = r.make();
  r.mark();
  EXPECT_EQ(d.SetTxPowerOffsetQdb(5), 5);
  EXPECT_TRUE(r.logged("TX-power offset: 5 qdB requested -> 5 qdB applied (5 steps) (recorded; applies at bring-up)"));
  // Out-of-range requests saturate at plus or minus 127 and the return value says so. The two
  // integer limits check that no sum or negation overflows on the way.
  EXPECT_EQ(d.SetTxPowerOffsetQdb(1000), 127);
  EXPECT_EQ(d.SetTxPowerOffsetQdb(INT_MIN), -127);
  EXPECT_EQ(d.SetTxPowerOffsetQdb(INT_MAX), 127);
  d.SetTxPowerIndexOverride(200);
  EXPECT_EQ(Access3::tx_power_override(d), 127);
  // A negative override means no override, so the lowest integer becomes -1, whereas 200 above
  // stops at the top index 127.
  d.SetTxPowerIndexOverride(INT_MIN);
  EXPECT_EQ(Access3::tx_power_override(d), -1);
  EXPECT_FALSE(d.ReApplyTxPower());
  const auto st = d.GetTxPowerState();
  EXPECT_TRUE(st.valid);
  EXPECT_FALSE(st.agc_ref_valid);
  // 0xFFFF marks a reference that has not been applied yet. It lies outside 0..127, so it cannot
  // be taken for a real index.
  EXPECT_EQ(st.agc_ref, (std::array<uint16_t, 3>{0xFFFF, 0xFFFF, 0xFFFF}));
  EXPECT_TRUE(r.writes() == 0);
  // Takes back the 127 recorded above, which the bring-up would otherwise apply.
  d.SetTxPowerOffsetQdb(0);
  d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  r.mark();
  EXPECT_EQ(d.SetTxPowerOffsetQdb(5), 5);
  EXPECT_TRUE(r.logged("TX-power offset: 5 qdB requested -> 5 qdB applied (5 steps)"));
}

TEST(TxPowerOps, RateDiffsClampAndReadBack) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  quarnell::TxRateDiffsQdb diffs;
  // The differences saturate to a signed 7-bit range: -100 becomes -64 and 100 becomes 63, while
  // 10 passes as it is.
  diffs.cck = -100;
  diffs.ofdm = 10;
  diffs.ht[7] = 100;
  EXPECT_TRUE(d.SetTxPowerRateDiffs(diffs));
  auto st = d.GetTxPowerState();
  EXPECT_TRUE(st.rate_diffs_active);
  // The expected values are built from the references as they stand in the chip, CCK and OFDM each
  // from its own field. The difference is added and the sum clamped to 0..127 again. HT uses the
  // OFDM reference.
  const int c = int(r.field(0x18A0, 0x007F0000));
  const int o = int(r.field(0x18E8, 0x0001FC00));
  EXPECT_EQ(st.agc_ref[0], std::clamp(c - 64, 0, 127));
  EXPECT_EQ(st.agc_ref[1], std::clamp(o + 10, 0, 127));
  EXPECT_EQ(st.agc_ref[2], std::clamp(o + 63, 0, 127));
  EXPECT_TRUE(d.SetTxPowerRateDiffs(std::nullopt));
  EXPECT_FALSE(d.GetTxPowerState().rate_diffs_active);
}

TEST(TxPowerOps, CwToneRefusesEverySetter) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  d.StartCwTone(3);
  r.mark();
  // A refused offset returns 0 rather than the old or the requested value. Together with the
  // unchanged override of -1 and the zero writes, this shows that nothing was recorded for later
  // either.
  EXPECT_EQ(d.SetTxPowerOffsetQdb(8), 0);
  d.SetTxPowerIndexOverride(50);
  EXPECT_FALSE(d.SetTxPowerRateDiffs(quarnell::TxRateDiffsQdb{}));
  EXPECT_FALSE(d.ReApplyTxPower());
  EXPECT_EQ(Access3::tx_power_override(d), -1);
  EXPECT_EQ(r.writes(), 0u);
  EXPECT_TRUE(r.logged("SetTxPowerOffsetQdb refused: CW tone active (TXAGC does not modulate a bare LO carrier)"));
  EXPECT_TRUE(r.logged("SetTxPowerIndexOverride refused: CW tone active"));
  EXPECT_TRUE(r.logged("SetTxPowerRateDiffs refused: CW tone active"));
  EXPECT_FALSE(d.GetThermalStatus().valid);
  d.StopCwTone();
}

TEST(TxPowerOps, PacketBanks) {
  jaguar3::TxPktPwrBankPlanner p;
  std::vector<uint32_t> types;
  // The low byte of an answer is the packet type: 2 for bank 0, 3 for bank 1, 0 for no offset. 5
  // fills bank 0, 7 fills bank 1, and the second 5 finds bank 0 again. That use makes bank 1 the
  // older one, so 9 replaces the 7.
  for (int i : {5, 7, 5, 9}) types.push_back(p.request(i) & 0xFF);
  EXPECT_EQ(types, (std::vector<uint32_t>{2, 3, 2, 3}));
  EXPECT_EQ(p.banks[1].index, 9);
  EXPECT_EQ(p.request(0) & 0xFF, 0u);
  // The index stops at 63 and goes to bank 0, whose byte sits at bits 16-23 of the answer. Its bit
  // 7 is set along with the index, giving 0xBF.
  EXPECT_EQ(p.request(1000) >> 16 & 0xFF, 0x80u | 63);  // clamped; bank 0 was older

  RxRig r(Die::c);
  auto& d = r.up_on();
  std::vector<uint32_t> words;
  types.clear();
  for (int i : {5, 7, 5, 9}) {
    types.push_back(d.txpkt_type_for_idx(i));
    words.push_back(r.field(0x1E70, 0xFFFF0000));
  }
  // The radio places 9 in bank 0 here, where the bare planner above chose bank 1. The words show
  // it: the low byte goes from 0x85 to 0x89 while bank 1 keeps 0x87. The repeated 5 leaves the
  // word as it was.
  EXPECT_EQ(types, (std::vector<uint32_t>{2, 3, 2, 2}));
  EXPECT_EQ(words, (std::vector<uint32_t>{0x0085, 0x8785, 0x8785, 0x8789}));
  // Three writes in all for four requests, so this sequence runs once and not with every new
  // index.
  EXPECT_EQ(r.written(0x1E84), (std::vector<uint32_t>{0x41000000, 0x80000000, 0}));
  EXPECT_EQ(d.txpkt_type_for_idx(0), 0);

  r.mark();
  // A bank step is 4 qdB, and half steps round away from zero: -6 / 4 = -1.5 becomes -2, which is
  // -8 qdB. The bank index runs from -64 to 63, hence -256 and 252 for the integer limits.
  EXPECT_EQ(d.SetTxPacketPowerOffsetQdb(-6), -8);
  EXPECT_TRUE(r.logged("per-packet TX-power default: -6 qdB requested -> -8 qdB (bank idx -2, type 3)"));
  EXPECT_EQ(d.SetTxPacketPowerOffsetQdb(INT_MIN), -256);
  EXPECT_EQ(d.SetTxPacketPowerOffsetQdb(INT_MAX), 252);
  // The conversion rounds but does not clamp; the range limit is applied by the setter. Adding the
  // rounding half to the lowest integer first would overflow, which is why this input is here.
  EXPECT_EQ(d.txpkt_idx_for_qdb(INT_MIN), INT_MIN / 4);
  EXPECT_EQ(d.txpkt_idx_for_qdb(2), 1);
  EXPECT_EQ(d.txpkt_idx_for_qdb(1), 0);
  EXPECT_EQ(d.txpkt_idx_for_qdb(-2), -1);
}

// ---- MAC features ----

TEST(AckResponder, ArmsRefusesRollsBackAndClears) {
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    r.mark();
    // Bit 0 of the first byte marks a group address, and 0x01 has it set. The check comes before
    // any bus traffic, as the empty trace shows.
    EXPECT_FALSE(d.SetAckResponder({0x01, 0x00, 0x5e, 0, 0, 1}));
    EXPECT_TRUE(r.trace().empty());
    EXPECT_TRUE(r.logged("Jaguar3: ACK responder needs a UNICAST MAC (I/G set in 01) — not armed"));
    EXPECT_TRUE(d.SetAckResponder({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(r.reg(0x0102, 1) & 3, 3u);
    // The address is stored low byte first: 02 11 22 33 reads back as 0x33221102. The same bytes
    // go to the second address register at 0x0618 as well.
    EXPECT_EQ(r.reg(0x0610), 0x33221102u);
    EXPECT_EQ(r.reg(0x0618), 0x33221102u);
    EXPECT_EQ(r.reg(0x061C, 2), 0x5544u);
    EXPECT_TRUE(r.logged("Jaguar3: hardware ACK responder armed for 02:11:22:33:44:55"));
    d.ClearAckResponder();
    EXPECT_EQ(r.reg(0x0102, 1) & 3, 0u);
    EXPECT_TRUE(r.logged("Jaguar3: hardware ACK responder disarmed (net_type=NoLink)"));
    // A station identity owns the port: both refused.
    ASSERT_TRUE(d.SetStationIdentity({0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}));
    EXPECT_FALSE(d.SetAckResponder({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    d.ClearAckResponder();
    EXPECT_TRUE(r.logged("Jaguar3: ACK responder refused: a station identity owns port 0 (ClearStationIdentity first)"));
    EXPECT_TRUE(r.logged(
        "Jaguar3: ACK responder clear refused: port 0 belongs to a station identity (ClearStationIdentity instead)"));
    EXPECT_TRUE(d.ClearStationIdentity());
  }
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    // One refused write in the middle of arming. The fault is then used up, so the rollback
    // succeeds and the network type ends at 0.
    r.chip->add_fault(refuse_write(0x0610, 1));
    EXPECT_FALSE(d.SetAckResponder({0x02, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(r.logged("Jaguar3: ACK responder arm register write failed"));
    EXPECT_EQ(r.reg(0x0102, 1) & 3, 0u);
  }
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    // The network type starts at 3 so that the failed rollback is visible. Had it been 0 already,
    // refusing the writes would leave the very value the rollback aims for.
    r.chip->control_write(0x0102, std::array<uint8_t, 1>{0x03}.data(), 1, 0);
    r.chip->add_fault(refuse_write(0x0102));
    EXPECT_FALSE(d.SetAckResponder({0x02, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(r.logged("Jaguar3: ACK responder arm failed and rollback did not latch; hardware state is unknown"));
  }
}

TEST(StationIdentity, RefusedUntilBringUpAndWhileABeaconHoldsThePort) {
  RxRig r(Die::c);
  auto& d = r.make();
  const quarnell::MacAddr own{0x02, 0, 0, 0, 0, 1}, bssid{0x02, 0, 0, 0, 0, 2};
  EXPECT_FALSE(d.SetStationIdentity(own, bssid));
  EXPECT_TRUE(r.log.has("Jaguar3: station identity refused until bring-up (Init/InitWrite) has finished"));
  d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  const auto beacon = rtfix::dot11(100, 0x80);
  ASSERT_TRUE(d.StartBeacon(beacon.data(), beacon.size(), 100));
  EXPECT_FALSE(d.SetStationIdentity(own, bssid));
  EXPECT_TRUE(r.log.has("Jaguar3: station identity refused: the beacon owns port 0 (StopBeacon first)"));
  // The stop fails on a single refused write. The beacon is no longer reported as the owner, yet
  // its hardware state still counts as set, so the identity is refused with a different message
  // until the retry goes through.
  r.chip->add_fault(refuse_write(0x0550, 1));
  EXPECT_FALSE(d.StopBeacon());
  EXPECT_TRUE(r.log.has("beacon-tbtt(J3): StopBeacon - a disable write was refused; retry StopBeacon"));
  EXPECT_FALSE(d.SetStationIdentity(own, bssid));
  EXPECT_TRUE(r.log.has("Jaguar3: station identity refused: a beacon's hardware state is still set (StopBeacon first)"));
  EXPECT_TRUE(d.StopBeacon());
  EXPECT_TRUE(d.SetStationIdentity(own, bssid));
  // A station uses network type 2, whereas a beacon and the ACK responder use 3.
  EXPECT_EQ(r.reg(0x0102, 1) & 3, 2u);
  // A beacon may not take the station's port.
  EXPECT_FALSE(d.StartBeacon(beacon.data(), beacon.size(), 100));
  EXPECT_TRUE(r.log.has("beacon-tbtt(J3): refused: a station identity owns port 0 (ClearStationIdentity first)"));
  // Stop and rollback leave a station's network type alone.
  Access3::beacon(d).hw_set = true;
  EXPECT_TRUE(d.StopBeacon());
  EXPECT_EQ(r.reg(0x0102, 1) & 3, 2u);
}

TEST(Tsf, ReadAcrossALowWordWrapIsConsistent) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  ASSERT_TRUE(d.WriteTsf(0x00000001FFFFFF00ull));
  sim::chip::ChipFaults f;
  // Makes the low word wrap during the read. Halves taken on different sides of the wrap would
  // give 0x0000000100000010 or 0x00000002FFFFFF00, each about 71 minutes off; the read has to
  // notice and return a matching pair.
  f.tsf_wrap = true;
  r.chip->set_chip_faults(f);
  EXPECT_EQ(d.ReadTsf(), 0x0000000200000010ull);
  EXPECT_EQ(d.ReadTsf(), r.chip->tsf());
}

TEST(Ampdu, MaximumTimeRegister) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  r.mark();
  d.SetAmpduMode({true, 1, 16, 7, false, 0x40, true});
  EXPECT_EQ(r.reg(0x0455, 1), 0x40u);
  EXPECT_TRUE(r.logged("Jaguar3: A-MPDU mode ON (tid=1 max=16 density=7 ack max_time=0x40)"));
  r.mark();
  // A maximum time of 0 means leave the register alone, so no write to 0x0455 is expected.
  d.SetAmpduMode({true, 1, 16, 7, true, 0, true});
  EXPECT_TRUE(r.at('w', 0x0455).empty());
  EXPECT_EQ(d.GetAmpduMode().max_time, 0);
  d.ClearAmpduMode();
  EXPECT_EQ(r.reg(0x0455, 1), 0x70u);
  EXPECT_TRUE(r.logged("Jaguar3: A-MPDU mode OFF (pacing restored)"));
  const auto m = d.GetAmpduMode();
  EXPECT_FALSE(m.enabled);
  EXPECT_EQ(m.max, 16);
  // After a clear the mode reports 0x20, neither the 0 set last nor the 0x70 now in the register.
  // Do not take this field for the register's content.
  EXPECT_EQ(m.max_time, 0x20);
  EXPECT_TRUE(m.burst_clr);
}

// Builds a beacon whose two addresses are easy to recognise: bytes 10-15 and 16-21 hold 0xA0 plus
// their own position, so they run from 0xAA to 0xB5 and a read-back shows at once which byte
// landed where. The second loop bound keeps short bodies from being overrun.
std::vector<uint8_t> beacon_frame(size_t body, bool radiotap = true) {
  auto b = rtfix::dot11(body, 0x80, true);
  for (size_t i = 10; i < 22 && i < body; ++i) b[i] = uint8_t(0xA0 + i);
  return radiotap ? rtfix::Radiotap().rate(2).frame(b) : b;
}

TEST(Beacon, StartLoadsArmsAndStops) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  const auto f = beacon_frame(100);
  // Bytes 2-3 of a radiotap header hold its length. StartBeacon has to skip that many bytes before
  // it finds the addresses checked below.
  ASSERT_EQ(f[2], 9);  // a 9-byte radiotap header in front
  r.mark();
  ASSERT_TRUE(d.StartBeacon(f.data(), f.size(), 100));
  EXPECT_EQ(r.reg(0x0610), 0xADACABAAu);
  EXPECT_EQ(r.reg(0x0614, 2), 0xAFAEu);
  EXPECT_EQ(r.reg(0x0618), 0xB3B2B1B0u);
  EXPECT_EQ(r.reg(0x061C, 2), 0xB5B4u);
  EXPECT_EQ(r.reg(0x0102, 1) & 3, 3u);
  EXPECT_EQ(r.reg(0x0554, 2), 100u);
  // Bit 3 is the beacon enable. Stopping clears just that bit, which leaves 0x10.
  EXPECT_EQ(r.reg(0x0550, 1), 0x18u);
  EXPECT_TRUE(r.reg(0x0420) & 0x00400000);
  bool h2c = false;
  // The mailbox may hold other messages from the bring-up, so the search goes through all of them
  // instead of expecting this one in a fixed place.
  for (const auto& m : r.chip->mailbox()) h2c = h2c || (m.word == 0x690C0100 && m.ext == 0);
  EXPECT_TRUE(h2c);
  const auto outs = r.bulk_outs();
  ASSERT_FALSE(outs.empty());
  // 100 is the bare frame: the 9 radiotap bytes are gone before the download.
  EXPECT_EQ(outs.back().desc.length, 100u);
  EXPECT_EQ(outs.back().desc.queue, 0x10);
  EXPECT_EQ(r.lines_with("beacon-tbtt(J3): beacon loaded, net_type->AP, BCN_CTRL=0x18, EN_BCNQ_DL set + H2C "
                         "RSVD_PAGE (TXQ 0x").size(),
            1u);
  EXPECT_TRUE(d.UpdateBeaconPayload(f.data(), f.size()));
  EXPECT_TRUE(d.StopBeacon());
  EXPECT_TRUE(r.logged("beacon-tbtt(J3): stopped (EN_BCN off, EN_BCNQ_DL off, net_type->NoLink)"));
  EXPECT_EQ(r.reg(0x0550, 1), 0x10u);
  EXPECT_FALSE(r.reg(0x0420) & 0x00400000);
  EXPECT_EQ(r.reg(0x0102, 1) & 3, 0u);
  r.mark();
  // A second stop reports false and does not touch the bus. Callers cannot read false as a
  // hardware failure without knowing whether a beacon was running.
  EXPECT_FALSE(d.StopBeacon());
  EXPECT_TRUE(r.trace().empty());
  EXPECT_FALSE(d.UpdateBeaconPayload(f.data(), f.size()));
  EXPECT_TRUE(r.logged("beacon-tbtt(J3): UpdateBeaconPayload without an active beacon"));
}

TEST(Beacon, BareFramesIntervalsAndPacketMultiples) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  // 20 bytes, bytes 2-3 zero: nothing skipped, no addresses written.
  std::vector<uint8_t> bare(20, 0);
  // Twenty bytes end before the second address is complete at byte 22, so the address registers
  // are left alone. The zero at bytes 2-3 reads as a radiotap length of nothing.
  bare[0] = 0x80;
  r.mark();
  // An interval of 0 selects the default of 100 TU, in the register and in the stored state alike.
  ASSERT_TRUE(d.StartBeacon(bare.data(), bare.size(), 0));
  EXPECT_TRUE(r.at('w', 0x0610).empty());
  EXPECT_EQ(r.reg(0x0554, 2), 100u);
  EXPECT_EQ(Access3::beacon(d).interval_tu, 100);
  ASSERT_TRUE(d.StopBeacon());
  r.mark();
  // 70000 exceeds the register's 65535. It is refused before the first transfer instead of being
  // cut down to its low 16 bits.
  EXPECT_FALSE(d.StartBeacon(bare.data(), bare.size(), 70000));
  EXPECT_TRUE(r.trace().empty());
  EXPECT_TRUE(r.logged(
      "beacon-tbtt(J3): refused: interval 70000 TU does not fit the 16-bit beacon interval register"));
  // Reserved-page frames of a whole number of packets (48 + length).
  for (size_t len : {464u, 976u}) {
    r.mark();
    const auto f = beacon_frame(len, false);
    ASSERT_TRUE(d.StartBeacon(f.data(), f.size(), 100)) << len;
    const auto outs = r.bulk_outs();
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back().desc.length, len);
    EXPECT_TRUE(outs.back().desc.checksum_ok);
    ASSERT_TRUE(d.StopBeacon());
  }
}

TEST(Beacon, RefusedArmRollsBackOrSaysItDidNot) {
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    // Just the arming write is refused; the rollback's write to the same register is the second
    // one and passes.
    r.chip->add_fault(refuse_write(0x0550, 1));
    const auto f = beacon_frame(100);
    EXPECT_FALSE(d.StartBeacon(f.data(), f.size(), 100));
    EXPECT_TRUE(r.logged("beacon-tbtt(J3): StartBeacon failed mid-arm (a register write was refused) - rolled back"));
    EXPECT_FALSE(Access3::beacon(d).hw_set);
    EXPECT_EQ(r.reg(0x0102, 1) & 3, 0u);
  }
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    // Two refusals catch the arming write and its rollback. StartBeacon then returns false with
    // hw_set still true, which keeps the port from a station and lets StopBeacon work although no
    // beacon was ever started.
    r.chip->add_fault(refuse_write(0x0550, 2));
    const auto f = beacon_frame(100);
    EXPECT_FALSE(d.StartBeacon(f.data(), f.size(), 100));
    EXPECT_TRUE(r.logged("beacon-tbtt(J3): StartBeacon failed mid-arm (a register write was refused) and the "
                         "rollback did not land - StopBeacon will retry the disable"));
    EXPECT_TRUE(Access3::beacon(d).hw_set);
    EXPECT_FALSE(d.SetStationIdentity({2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}));
    EXPECT_TRUE(d.StopBeacon());
    EXPECT_FALSE(Access3::beacon(d).hw_set);
  }
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    sim::chip::ChipFaults cf;
    cf.page_refused = true;
    r.chip->set_chip_faults(cf);
    const auto f = beacon_frame(100);
    EXPECT_FALSE(d.StartBeacon(f.data(), f.size(), 100));
    EXPECT_TRUE(r.logged("beacon-tbtt(J3): rsvd-page beacon download failed"));
  }
}

TEST(BeaconTiming, CoarseShiftsByAOneShotInterval) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  EXPECT_EQ(d.AdjustBeaconTiming(1500), 0);  // no beacon
  const auto f = beacon_frame(100);
  ASSERT_TRUE(d.StartBeacon(f.data(), f.size(), 100));
  r.mark();
  // Shifts are rounded to whole TUs of 1024 us. 300 and -511 round to 0, so the answer is 0 and
  // the bus stays quiet, while 1500 rounds to one TU and returns 1024.
  EXPECT_EQ(d.AdjustBeaconTiming(300), 0);
  EXPECT_EQ(d.AdjustBeaconTiming(-511), 0);
  EXPECT_TRUE(r.trace().empty());
  EXPECT_EQ(d.AdjustBeaconTiming(1500), 1024);
  EXPECT_EQ(r.written(0x0554), (std::vector<uint32_t>{101, 100}));
  EXPECT_TRUE(r.logged("beacon(J3): TBTT shift 1 TU (1024 us) via one-shot interval 100->101->100 TU"));
  r.mark();
  // -100 TU would need an interval of 0. The one-shot interval stops at 1, so the shift is -99 TU,
  // or -101376 us. The return value is what was done, not what was asked.
  EXPECT_EQ(d.AdjustBeaconTiming(-102400), -101376);
  EXPECT_EQ(r.written(0x0554), (std::vector<uint32_t>{1, 100}));
  // Saturated requests keep the one-shot interval inside 16 bits.
  r.mark();
  EXPECT_EQ(d.AdjustBeaconTiming(INT_MAX), (65535 - 100) * 1024);
  EXPECT_EQ(r.written(0x0554), (std::vector<uint32_t>{65535, 100}));
  EXPECT_EQ(d.AdjustBeaconTiming(INT_MIN), -99 * 1024);
}

TEST(BeaconTiming, WaitsPastANearTbtt) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  const auto f = beacon_frame(100);
  ASSERT_TRUE(d.StartBeacon(f.data(), f.size(), 100));
  // A TBTT falls on each multiple of 102400 us, the interval of 100 TU. This places the clock 10
  // ms before the fiftieth.
  ASSERT_TRUE(d.WriteTsf(102400ull * 50 - 10000));  // 10 ms before a TBTT
  r.mark();
  d.AdjustBeaconTiming(1500);
  const auto first = r.first('w', 0x0554);
  ASSERT_LT(first, r.trace().size());
  // The wait came first: the clock passed the TBTT before the write.
  EXPECT_GE(r.elapsed(), std::chrono::milliseconds(15));
}

TEST(BeaconTiming, FineShiftAndPin) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  EXPECT_EQ(d.AdjustBeaconTimingFine(300), 0);
  EXPECT_EQ(d.PinBeaconTbtt(5), 0);
  const auto f = beacon_frame(100);
  ASSERT_TRUE(d.StartBeacon(f.data(), f.size(), 100));
  ASSERT_TRUE(d.WriteTsf(5'000'000));
  r.mark();
  EXPECT_EQ(d.AdjustBeaconTimingFine(300), 300);
  // Beacons off, the TSF moved back, beacons on.
  const auto ctrl = r.written(0x0550);
  ASSERT_EQ(ctrl.size(), 2u);
  EXPECT_EQ(ctrl[0] & 0x08, 0u);
  EXPECT_EQ(ctrl[1] & 0x08, 0x08u);
  // A positive shift delays the beacon, so the TSF goes back by the same amount, from 5000000 to
  // 4999700. The clock moves against the sign of the request.
  EXPECT_EQ(r.written(0x0560), (std::vector<uint32_t>{5'000'000 - 300}));
  EXPECT_TRUE(r.logged("beacon(J3): fine TBTT shift 300 us (TSF toggle: EN_BCN off/shift/on)"));
  r.mark();
  // The target is reduced modulo the interval into 0..102399, so -1 becomes the last microsecond,
  // 102399.
  EXPECT_EQ(d.PinBeaconTbtt(-1), 102399);
  EXPECT_TRUE(r.logged("beacon(J3): TBTT pinned to TSF%%interval == 102399 us (TSF-preserving; requested -1)"));
  const auto low = r.written(0x0560);
  ASSERT_EQ(low.size(), 2u);
  EXPECT_EQ(low[1] - low[0], 102399u);  // moved back, then forward again
  EXPECT_EQ(d.ReadTsf(), r.chip->tsf());
  // The remainder of a negative number is negative in C++, hence the added interval and second
  // remainder. The 64-bit type keeps the steps in range: -2147483648 leaves -53248, and adding
  // 102400 gives 49152.
  EXPECT_EQ(d.PinBeaconTbtt(INT_MIN), int(((int64_t(INT_MIN) % 102400) + 102400) % 102400));
}

// ---- CCA and measurements ----

TEST(Cca, GatesAndCarrierSense) {
  RxRig r(Die::c);
  auto& d = r.make();
  r.mark();
  EXPECT_FALSE(d.SetCcaGates(true, false));
  bool p = true, e = true;
  EXPECT_FALSE(d.GetCcaGates(p, e));
  // Before the bring-up the mode is recorded and logged but not written, whereas SetCcaGates above
  // refuses outright.
  d.SetCcaMode(true);
  EXPECT_TRUE(r.logged("Jaguar3: MAC carrier-sense DISABLED (dis_cca: CCA+EDCCA)"));
  EXPECT_EQ(r.writes(), 0u);
  d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  d.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});  // the retune applies them
  EXPECT_TRUE(r.reg(0x0520) & (1u << 14));
  EXPECT_TRUE(r.reg(0x0520) & (1u << 15));
  // Bit 11 of 0x0524 works the other way round from bit 15 of 0x0520: it is clear while EDCCA is
  // ignored and set when EDCCA is back in use.
  EXPECT_FALSE(r.reg(0x0524) & (1u << 11));
  r.mark();
  EXPECT_TRUE(d.SetCcaGates(true, false));
  EXPECT_TRUE(r.reg(0x0520) & (1u << 14));
  EXPECT_FALSE(r.reg(0x0520) & (1u << 15));
  EXPECT_TRUE(r.reg(0x0524) & (1u << 11));
  EXPECT_TRUE(r.logged("Jaguar3: CCA gates primary=OFF edcca=on"));
  ASSERT_TRUE(d.GetCcaGates(p, e));
  // True means the gate is off, that is, this kind of busy signal is ignored, as the log line puts
  // it.
  EXPECT_TRUE(p);
  EXPECT_FALSE(e);
  d.SetCcaMode(false);
  EXPECT_TRUE(r.logged("Jaguar3: MAC carrier-sense enabled (default)"));
  ASSERT_TRUE(d.GetCcaGates(p, e));
  EXPECT_FALSE(p || e);
}

TEST(RxEnergyJ3, CountersSinceTheLastCallAndTheIgi) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  // The halves hold different small numbers so that a wrong half changes the sum. The false alarms
  // are the high half of the first word and then 4 to 10, 52 in all. The 1 in the first word and
  // the 0x0100 in the fifth must not be counted.
  sim::chip::FaCounters c;
  c.r2d04 = 0x00030001;  // high half counts
  c.r2d08 = 0x00050004;
  c.r2d10 = 0x00070006;
  c.r2d20 = 0x00090008;
  c.r2d0c = 0x0100000A;  // low half counts
  c.r1a5c = 0x0002000B;
  c.r2c08 = 0x000D000C;
  r.chip->set_counters(c);
  r.chip->control_write(0x1D70, std::array<uint8_t, 4>{0xB5, 0, 0, 0}.data(), 4, 0);
  r.mark();
  const auto e = d.GetRxEnergy(false);
  EXPECT_TRUE(e.counters_valid);
  EXPECT_EQ(e.false_alarms, 3u + 4 + 5 + 6 + 7 + 8 + 9 + 10);
  EXPECT_EQ(e.cck_false_alarms, 11u);
  EXPECT_EQ(e.ofdm_cca, 13u);
  EXPECT_EQ(e.cck_cca, 12u);
  // 0xB5 loses its top bit: the gain index is the low seven bits.
  EXPECT_EQ(e.igi, 0x35);
  EXPECT_FALSE(e.nhm_valid);
  // A budget for register accesses, so a new counter or an extra read-modify-write in this call
  // can break the test.
  EXPECT_LE(r.count('r') + r.count('w'), 22u);
  const auto again = d.GetRxEnergy(false);
  // The chip's counters are reset by the call, so each answer covers the time since the one
  // before. Two callers would take counts from each other.
  EXPECT_EQ(again.false_alarms, 0u);
}

TEST(RxEnergyJ3, NoiseHistogramPreemptsAnArmedLoadMeasurement) {
  struct Case {
    ChannelWidth_t w;
    // In ticks, which grow longer as the width shrinks: 4 us at 20 MHz, 8 at 10 and 16 at 5. All
    // three periods come to 2000 us.
    uint16_t period;
  } cases[] = {{CHANNEL_WIDTH_20, 500}, {CHANNEL_WIDTH_10, 250}, {CHANNEL_WIDTH_5, 125}};
  for (const auto& c : cases) {
    RxRig r(Die::c);
    auto& d = r.up_on({36, 0, c.w, 0});
    sim::chip::CcxKnobs k;
    k.regs = sim::chip::kCcxJaguar3;
    k.bins = {10, 20, 30};
    k.busy_ticks = 100;
    r.chip->set_ccx(k);
    quarnell::ChannelBusyArm arm;
    arm.armed = true;
    // A load measurement is planted as armed without running one. Both calls below use the same
    // measurement hardware and have to mark it as aborted with code 1.
    Access3::set_busy_arm(d, arm);
    EXPECT_GT(d.ArmNhmBusy(1000), 0u);
    EXPECT_EQ(Access3::busy_arm(d).abort_code, 1);
    Access3::set_busy_arm(d, arm);
    const auto e = d.GetRxEnergy(true);
    EXPECT_EQ(r.chip->ccx().nhm_period, c.period);
    EXPECT_EQ(Access3::busy_arm(d).abort_code, 1);
    EXPECT_FALSE(Access3::nhm_busy(d).armed);
    // The histogram overwrites the set-up of ArmNhmBusy as well. Configured has to fall, or the
    // next arm would skip its thresholds and measure with the wrong ones.
    EXPECT_FALSE(Access3::nhm_busy(d).configured);
    EXPECT_TRUE(e.nhm_valid);
  }
}

TEST(NhmBusyJ3, ArmAndRead) {
  struct Case {
    ChannelWidth_t w;
    uint32_t period_us;
    uint32_t ticks;
    uint32_t answer;
  } cases[] = {{CHANNEL_WIDTH_20, 1000, 250, 1000},        {CHANNEL_WIDTH_10, 1000, 125, 1000},
               {CHANNEL_WIDTH_20, 1, 1, 4},                {CHANNEL_WIDTH_20, 10'000'000, 65535, 262140},
               {CHANNEL_WIDTH_20, UINT32_MAX, 65535, 262140}, {CHANNEL_WIDTH_20, 0, 0, 0}};
  for (const auto& c : cases) {
    RxRig r(Die::c);
    auto& d = r.up_on({36, 0, c.w, 0});
    r.mark();
    EXPECT_EQ(d.ArmNhmBusy(c.period_us), c.answer) << c.period_us;
    if (c.answer == 0) {
      EXPECT_TRUE(r.trace().empty());
      continue;
    }
    EXPECT_EQ(r.reg(0x1E40) >> 16, c.ticks);
    // The thresholds lie low byte first and rise by 6: 0x0C, 0x12, 0x18, 0x1E, then 0x24 to 0x36
    // in the next word and 0x3C in the field after it.
    EXPECT_EQ(r.reg(0x1E44), 0x1E18120Cu);
    EXPECT_EQ(r.reg(0x1E48), 0x36302A24u);
    EXPECT_EQ(r.field(0x1E5C, 0x00FF0000), 0x3Cu);
    const auto ctrl = r.written(0x1E60);
    ASSERT_EQ(ctrl.size(), 2u);
    // Bit 1 starts the measurement. It is first written as 0 and then as 1, so a bit left set from
    // the last run still gives a fresh edge.
    EXPECT_EQ(ctrl[0] & 2, 0u);
    EXPECT_EQ(ctrl[1] & 2, 2u);
    EXPECT_EQ(ctrl[1] & ~0x0000F0FDu, 0x50460302u & ~0x0000F0FDu);
    // Once configured, an arm is three writes.
    r.mark();
    d.ArmNhmBusy(c.period_us);
    EXPECT_EQ(r.writes(), 3u);
  }
  RxRig r(Die::c);
  auto& d = r.make();
  EXPECT_EQ(d.ArmNhmBusy(1000), 0u);
  EXPECT_FALSE(d.ReadNhmBusy().done);
  d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  sim::chip::CcxKnobs k;
  k.regs = sim::chip::kCcxJaguar3;
  for (size_t i = 0; i < 12; ++i) k.bins[i] = uint8_t(i + 1);
  k.duration = 0x1234;
  r.chip->set_ccx(k);
  // One threshold write fails. The arm must answer 0 and must not count as configured, so that the
  // second call writes the thresholds again instead of taking the short way.
  r.chip->add_fault(refuse_write(0x1E48, 1));
  EXPECT_EQ(d.ArmNhmBusy(1000), 0u);
  EXPECT_FALSE(Access3::nhm_busy(d).armed);
  EXPECT_EQ(d.ArmNhmBusy(1000), 1000u);
  const auto n = d.ReadNhmBusy();
  EXPECT_TRUE(n.done);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(n.bins[i], i + 1);
  EXPECT_EQ(n.duration, 0x1234);
  EXPECT_EQ(n.period, 250);
  // Reading does not disarm: the measurement stays armed after its result has been fetched.
  EXPECT_TRUE(Access3::nhm_busy(d).armed);
}

TEST(Ccx, BodiesUnderBothLocksAndTheTickShift) {
  RxRig r(Die::c);
  auto& d = r.make();
  EXPECT_FALSE(d.with_ccx([](const quarnell::NhmRegs&, const quarnell::CcxRead&, const quarnell::CcxWrite&) {}));
  d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // The exception reaches the caller and the locks are released on the way out. If one stayed
  // held, the next with_ccx call would not get in.
  EXPECT_THROW(d.with_ccx([](const quarnell::NhmRegs&, const quarnell::CcxRead&, const quarnell::CcxWrite&) {
    throw std::runtime_error("body");
  }),
               std::runtime_error);
  uint16_t control = 0;
  EXPECT_TRUE(d.with_ccx([&](const quarnell::NhmRegs& regs, const quarnell::CcxRead& read, const quarnell::CcxWrite&) {
    control = regs.control;
    read(regs.nhm_status);
  }));
  EXPECT_EQ(control, 0x1E60);
  for (const auto& [w, s] : std::vector<std::pair<ChannelWidth_t, int>>{
           {CHANNEL_WIDTH_10, 1}, {CHANNEL_WIDTH_5, 2}, {CHANNEL_WIDTH_20, 0}, {CHANNEL_WIDTH_80, 0}}) {
    // The shift follows the width as soon as it is switched, with no new bring-up: each halving of
    // the clock doubles the tick. The last rows check that it returns to 0.
    d.FastSetBandwidth(w);
    EXPECT_EQ(d.ccx_tick_shift_now(), s);
  }
}

// ---- test signals and diagnostics ----

TEST(Diag, CrystalCap) {
  RxRig r(Die::c);
  auto& d = r.make();
  EXPECT_EQ(d.GetXtalCap(), -1);
  struct Case {
    int v;
    int cap;
    const char* tail;
  } cases[] = {{-1, 0x20, " (default)"}, {200, 0x48, ""}, {INT_MIN, 0x20, " (default)"}, {INT_MAX, 0x7F, ""}};
  // A negative value selects the default of 0x20. Others are cut to seven bits, not clamped: 200
  // is 0xC8 and becomes 0x48, not 0x7F.
  for (const auto& c : cases) {
    EXPECT_EQ(d.SetXtalCap(c.v), c.cap);
    // The register holds the 7-bit value twice, side by side, and 0x81 builds both copies at once:
    // 0x20 * 0x81 = 0x1020.
    EXPECT_EQ(r.field(0x1040, 0x00FFFC00), uint32_t(c.cap) * 0x81);
    EXPECT_EQ(d.GetXtalCap(), c.cap);
    char line[64];
    std::snprintf(line, sizeof line, "Jaguar3: crystal-cap set to 0x%02x%s", c.cap, c.tail);
    EXPECT_TRUE(r.log.has(line)) << line;
  }
}

TEST(Diag, CwTone) {
  RxRig r(Die::c);
  auto& d = r.up_on({149, 0, CHANNEL_WIDTH_20, 0});
  const uint32_t rf0 = r.reg(0x3C00) & 0xFFFFF;
  d.StartCwTone(0x25);
  EXPECT_TRUE(r.at('w', 0x1A9C).empty());
  EXPECT_TRUE(r.at('w', 0x1A14).empty());
  // The gain takes five bits, so 0x25 becomes 5. Bits 5-15 of the old word are kept, bits 16-19
  // are replaced, and 0x20000 is what remains set there.
  EXPECT_EQ(r.written(0x1808), (std::vector<uint32_t>{(rf0 & 0xFFE0) | 5 | 0x20000}));
  EXPECT_TRUE(r.logged("CW single-tone armed @ ch149 gain=5 (8822c)"));
  r.mark();
  // A second start must be a no-op. Saving the registers again would store the tone's own values
  // and the stop could no longer restore the chip.
  d.StartCwTone(0x25);
  EXPECT_TRUE(r.trace().empty());
  EXPECT_TRUE(r.lines().empty());
  EXPECT_EQ(d.GetThermalStatus().baseline, 0xFF);
  r.mark();
  d.StopCwTone();
  // The full 20-bit word from before the tone goes back, including the bits 16-19 that the start
  // had replaced.
  EXPECT_EQ(r.written(0x1808), (std::vector<uint32_t>{rf0}));
  EXPECT_GE(r.elapsed(), std::chrono::milliseconds(10));
  EXPECT_TRUE(r.logged("CW single-tone stopped — chip restored"));
  EXPECT_FALSE(Access3::cw_active(d));
}

TEST(Diag, ContinuousTxRestoresItsRegisters) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  // Values unlike those the bring-up leaves, here and in the top nibble of 0x1A04. The stop then
  // has to write back what it saved, and a fixed default would show.
  r.chip->control_write(0x0522, std::array<uint8_t, 1>{0x3C}.data(), 1, 0);
  const uint32_t a04 = (r.reg(0x1A04) & 0x0FFFFFFF) | 0xA0000000;
  r.chip->control_write(0x1A04, reinterpret_cast<const uint8_t*>(&a04), 4, 0);
  d.StartContinuousTx({});
  EXPECT_EQ(r.reg(0x0522, 1), 0xFFu);
  EXPECT_EQ(r.reg(0x1A04) >> 28, 0u);
  EXPECT_TRUE(r.logged("Modulated continuous TX armed @ ch36 (Jaguar3 PMAC 6M HW 100%%-duty carrier; idle-hold, "
                       "StopContinuousTx to end)"));
  r.mark();
  d.StartContinuousTx({});
  EXPECT_TRUE(r.trace().empty());
  d.StopContinuousTx();
  EXPECT_EQ(r.reg(0x0522, 1), 0x3Cu);
  EXPECT_EQ(r.reg(0x1A04) >> 28, 0xAu);
  EXPECT_GE(r.elapsed(), std::chrono::milliseconds(10));
  EXPECT_TRUE(r.logged("Modulated continuous TX stopped — chip restored"));
}

TEST(Diag, PacketBufferWindow) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  // Puts 0xA000 into the window register. The top nibble must stay beside each page number and the
  // whole word must return at the end.
  r.chip->control_write(0x0140, std::array<uint8_t, 2>{0x00, 0xA0}.data(), 2, 0);
  uint8_t out[8] = {};
  r.mark();
  // Eight bytes from 0xFFC cross a 4 KiB window: the first word is read at the end of page 0x780,
  // the second at the start of page 0x781.
  ASSERT_TRUE(d.ReadPacketBuffer(0, 0xFFC, out, 8));
  EXPECT_EQ(r.written(0x0140), (std::vector<uint32_t>{0xA780, 0xA781, 0xA000}));
  EXPECT_EQ(r.at('r', 0x8FFC).size(), 1u);
  EXPECT_EQ(r.at('r', 0x8000).size(), 1u);
  r.mark();
  EXPECT_FALSE(d.ReadPacketBuffer(0, 2, out, 4));
  EXPECT_FALSE(d.ReadPacketBuffer(2, 0, out, 4));
  EXPECT_FALSE(d.ReadPacketBuffer(0, 0, nullptr, 4));
  // The start is still inside page 0xFFF (0x780 + 0x87F), but the second word would need page
  // 0x1000, which no longer fits the 12 bits below the kept nibble.
  EXPECT_FALSE(d.ReadPacketBuffer(0, 0x87FFFC, out, 8));
  // Start plus length wraps round in 32 bits, so a bounds check on the plain sum would let this
  // through.
  EXPECT_FALSE(d.ReadPacketBuffer(1, UINT32_MAX - 3, out, 8));
  EXPECT_TRUE(d.ReadPacketBuffer(1, 0, out, 0));
  EXPECT_TRUE(r.trace().empty());
  // The first write selects the page and the second restores the register, so the fault hits the
  // restore alone. The data has been read by then, which is why the call still succeeds and just
  // logs the problem.
  r.chip->add_fault(refuse_write(0x0140, 1, 2));
  EXPECT_TRUE(d.ReadPacketBuffer(1, 0, out, 4));
  EXPECT_TRUE(r.logged("Jaguar3 ReadPacketBuffer: restoring REG_PKTBUF_DBG_CTRL (0x0140 = 0xa000) failed - the "
                       "debug window is left pointing elsewhere"));
}

TEST(Diag, EfuseStabilityThermalDumpsAndGetters) {
  {
    RxRig r(Die::c);
    auto& d = r.make();
    EXPECT_FALSE(d.ProbeEfuseStability(3).valid);
    EXPECT_EQ(d.GetFwBootStatus(), 0);
    EXPECT_FALSE(d.GetThermalStatus().valid);
    d.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(uint32_t(d.GetFwBootStatus()), 0x01010101u);
    const auto s = d.ProbeEfuseStability(3);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.reads, 3);
    EXPECT_EQ(s.mismatched, 0);
    EXPECT_EQ(s.wrong_id, 0);
    EXPECT_EQ(s.last_id, 0x8129);
    EXPECT_EQ(s.map_size, 256);
    // 0xFFFF means no difference was found; a real offset stays below the map size of 256.
    EXPECT_EQ(s.first_diff_offset, 0xFFFF);
    EXPECT_TRUE(r.log.has("efuse-stability: reads=3 mismatched=0 invalid_id=0 id=0x8129"));
    EXPECT_FALSE(d.ProbeEfuseStability(0).valid);

    r.cal->thermal_valid = true;
    r.cal->thermal_value = 30;
    r.cal->thermal_base = 25;
    const auto t = d.GetThermalStatus();
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.delta, 5);

    r.mark();
    EXPECT_TRUE(d.DumpMacRegisters());
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_EQ(lines[0], "======= MAC REG =======");
    EXPECT_EQ(lines[1].rfind("0x0000 0x", 0), 0u);
    EXPECT_EQ(lines[129].rfind("0x1000 0x", 0), 0u);
    EXPECT_EQ(lines[1].back(), ' ');

    r.mark();
    d.DumpChipState();
    EXPECT_EQ(r.lines_with("j3 chipstate raw: MAC 0x").size(), 17u);
    EXPECT_EQ(r.lines_with("j3 chipstate: ").size(), 5u);
    EXPECT_EQ(r.lines_with("j3 chipstate raw: MAC 0x550 = 0x")[0].size(),
              std::string("j3 chipstate raw: MAC 0x550 = 0x00000000").size());
    // A higher level hides the lines but not the work: the registers are still read, so the bus
    // traffic of a dump does not depend on the log level.
    r.log.logger->level = 3;
    r.mark();
    d.DumpChipState();
    EXPECT_GE(r.reads(), 17u);
    EXPECT_TRUE(r.lines_with("j3 chipstate").empty());
    r.log.logger->level = 1;

    EXPECT_EQ(d.GetTxDmaStatus(), r.reg(0x0210));
    EXPECT_TRUE(d.HasTxDmaStatus());
    uint8_t mac[6];
    EXPECT_TRUE(d.GetPermanentMacAddress(mac));
    EXPECT_EQ(d.GetSelectedChannel().channel, 36);
  }
  {
    // A byte that reads differently once, in the second of three reads.
    RxRig r(Die::c);
    auto& d = r.up_on();
    sim::chip::ChipFaults f;
    // Address 1 counts in the efuse itself and shows up at offset 0 of the map. That byte is part
    // of the ID, so the second read counts as both mismatched and wrong, while last_id comes from
    // the third read and is right again.
    f.efuse_flip_addr = 1;
    f.efuse_flip_read = 2;
    r.chip->set_chip_faults(f);
    const auto s = d.ProbeEfuseStability(3);
    EXPECT_EQ(s.reads, 3);
    EXPECT_EQ(s.mismatched, 1);
    EXPECT_EQ(s.wrong_id, 1);
    EXPECT_EQ(s.last_id, 0x8129);
    EXPECT_EQ(s.first_diff_offset, 0);
  }
  {
    RxRig r(Die::e);
    auto& d = r.up_on();
    EXPECT_FALSE(d.ProbeEfuseStability(3).valid);
  }
  {
    RxRig r(Die::c);
    auto& d = r.up_on();
    r.chip->add_fault(fail_read(0x0030, 0));
    uint8_t mac[6];
    // Both flags are cleared so the getter has to walk the efuse again. With the address still
    // cached from the bring-up, the read fault would not be reached.
    Access3::hal(d).mac_valid = false;
    Access3::hal(d).mac_probed = false;
    EXPECT_FALSE(d.GetPermanentMacAddress(mac));
    EXPECT_TRUE(r.logged("GetPermanentMacAddress: efuse walk failed (rtw_read)"));
  }
}

// The family's analyser record laid out byte by byte: each field at its
// offset, little-endian, the gaps zero.
std::array<uint8_t, 16> record_bytes(const quarnell::LaRegs& r) {
  // Starts from zeros and copies field by field, because the padding bytes of the real struct have
  // no defined value and a raw memory comparison could fail on them.
  std::array<uint8_t, 16> b{};
  auto put = [&b](size_t at, uint32_t v, size_t n) {
    for (size_t i = 0; i < n && at + i < b.size(); ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  put(offsetof(quarnell::LaRegs, jaguar3), r.jaguar3, 1);
  put(offsetof(quarnell::LaRegs, buf_start), r.buf_start, 4);
  put(offsetof(quarnell::LaRegs, buf_end), r.buf_end, 4);
  put(offsetof(quarnell::LaRegs, dbg_port_regs), r.dbg_port_regs, 1);
  put(offsetof(quarnell::LaRegs, clock_bit), r.clock_bit, 1);
  put(offsetof(quarnell::LaRegs, full_buffer_option), r.full_buffer_option, 1);
  put(offsetof(quarnell::LaRegs, trig_unit_pos), r.trig_unit_pos, 1);
  return b;
}

TEST(Diag, LogicAnalyserRecordOfTheFamily) {
  EXPECT_EQ(sizeof(quarnell::LaRegs), 16u);
  // Bytes 4-7 are the buffer start 0x00020000 and bytes 8-11 its end 0x00040000, low byte first.
  // The last byte, 0x10, is the trigger unit's bit position 16, which the capture test below
  // relies on.
  const std::array<uint8_t, 16> want = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x10};
  EXPECT_EQ(record_bytes(jaguar3::kLaRegs), want);
}

TEST(Diag, LogicAnalyserCaptureUnderTheDeviceMutex) {
  RxRig r(Die::c);
  auto& d = r.up_on();
  sim::chip::LaKnobs k;
  k.enabled = true;
  k.write_pointer = 16;
  r.chip->set_la(k);
  quarnell::LaParams p;
  p.max_words = 4;
  p.poll_count = 1;
  // Whether another thread finds the device mutex free while the capture
  // reads the analyser's control word.
  int free_during = 0, reads = 0;
  r.feed->on_read32 = [&](uint16_t a) {
    if (a != 0x07C0) return;
    ++reads;
    // The attempt needs its own thread, since trying a mutex that the same thread already holds is
    // undefined. Joining before the read goes on keeps the counter free of races and the lock, if
    // taken, short.
    std::thread other([&] {
      std::unique_lock lock(Access3::device_mutex(d), std::try_to_lock);
      free_during += lock.owns_lock();
    });
    other.join();
  };
  EXPECT_EQ(Access3::la(d), nullptr);
  const auto first = d.la_capture(p);
  const quarnell::LaCapture* made = Access3::la(d);
  const auto second = d.la_capture(p);
  // The hook refers to locals that are destroyed before the rig, so it must not outlive this
  // point.
  r.feed->on_read32 = nullptr;
  // Made once, on first use, and kept.
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(Access3::la(d), made);
  EXPECT_TRUE(first.captured);
  EXPECT_EQ(first.words, second.words);
  EXPECT_FALSE(first.no_la_block);
  // Without at least one read of the control word, the zero below would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(free_during, 0);
}

// What a capture reads shows the record at work: the emulated analyser's
// words hold their own 8-byte index in the packet buffer.
TEST(Diag, LogicAnalyserCaptureReadsTheFamilyBuffer) {
  struct Case {
    const char* what;
    bool full_buffer;
    // Counted in words of 8 bytes from the start of the packet buffer: 0x4000 * 8 = 0x20000. It
    // points behind the newest word, so 0x4002 means two words were captured. A max_words of 0
    // sets no limit.
    uint32_t write_pointer;
    bool wrapped;
    uint32_t max_words;
    std::vector<uint64_t> index;  // of the words read
    // 0x780 plus the byte address divided by 4096. Word 0x7FFE is byte 0x3FFF0, so 0x780 + 0x3F =
    // 0x7BF.
    uint16_t page;                // the first window page
  } cases[] = {
      // The buffer starts at byte 0x20000 (word 0x4000, window page 0x7A0).
      {"two words from the start", false, 0x4002, false, 0, {0x4000, 0x4001}, 0x07A0},
      // The full buffer doubles it downwards, to byte 0.
      {"the full buffer from 0", true, 2, false, 0, {0, 1}, 0x0780},
      // Wrapped with the pointer at the start: the newest four words run
      // from just before the buffer's end at byte 0x40000 round to its
      // start.
      {"wrapped, round the end", false, 0x4000, true, 4, {0x7FFE, 0x7FFF, 0x4000, 0x4001}, 0x07BF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RxRig r(Die::c);
    auto& d = r.up_on();
    sim::chip::LaKnobs k;
    k.enabled = true;
    k.write_pointer = c.write_pointer;
    k.wrapped = c.wrapped;
    r.chip->set_la(k);
    quarnell::LaParams p;
    p.full_buffer = c.full_buffer;
    p.max_words = c.max_words;
    p.poll_count = 1;
    // The count goes into seven bits, so 300 units of 1 or 150 units of 2 would not fit; 75 units
    // of 4 is the first that does.
    p.trig_time = 300;  // 75 units of 4: unit code 2
    r.mark();
    const auto res = d.la_capture(p);
    ASSERT_TRUE(res.captured);
    std::vector<uint64_t> want;
    // Both halves of a word carry the index, so a word put together from two neighbours would not
    // match.
    for (uint64_t i : c.index) want.push_back(i << 32 | i);
    EXPECT_EQ(res.words, want);
    EXPECT_EQ(r.written(0x0140).front(), c.page);
    // The trigger-time unit at bits 16-18 of the configuration word, the
    // full-buffer switch at bit 30.
    const auto cfg = r.written(0x07CC);
    ASSERT_GE(cfg.size(), 2u);
    EXPECT_EQ(bits(cfg[1], 0x00070000), 2u);
    EXPECT_EQ(bits(cfg[1], 0x40000000), c.full_buffer ? 1u : 0u);
    bool time_set = false;
    // The control word is written several times and not every value carries the time, so one match
    // among them is enough.
    for (uint32_t v : r.written(0x07C0)) time_set = time_set || bits(v, 0x7F00) == 75;
    EXPECT_TRUE(time_set);
    // This family's baseband trigger registers, not the older family's.
    EXPECT_FALSE(r.at('r', 0x1CE4).empty());
    EXPECT_TRUE(r.at('r', 0x095C).empty());
    EXPECT_TRUE(r.at('w', 0x095C).empty());
  }
}

}  // namespace
