// ACK responder, station arming with its rollback, and the beamformee
// registers, over a register file with port-0 faults.

#include "driver/beamformee.h"
#include "driver/station.h"
#include "tests/driver/reg_chip.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using quarnell::MacAddr;
using quarnell::StationArm;
namespace ack = quarnell::ack;

// Both addresses have the lowest bit of the first byte clear, which makes them unicast as arming
// requires.
constexpr MacAddr kOwn{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MacAddr kBssid{0x0A, 0x66, 0x77, 0x88, 0x99, 0xAA};
// What port 0 held before anything was armed.
constexpr MacAddr kOldMac{0x00, 0xE0, 0x4C, 0x01, 0x02, 0x03};

// Port 0 starts with a known old address and network type 0, the low two bits of 0xA4. The other
// bits are set so that a write which fails to keep them shows up.
struct Chip : test::RegChip {
  StationArm arm;

  Chip() {
    t->poke(0x0102, 0xA4, 1);  // network type 0, other bits set
    put_mac(0x0610, kOldMac);
    // Leaves the log empty, so tests see just the accesses made by the code under test.
    t->log.clear();
  }
  void put_mac(uint16_t at, const MacAddr& m) {
    // Goes straight to the register array, past the log and the injected faults. mac_at() does the
    // same, so a check sees what the registers really hold.
    for (int i = 0; i < 6; ++i) t->regs[size_t(at + i)] = m[size_t(i)];
  }
  MacAddr mac_at(uint16_t at) const {
    MacAddr m{};
    for (int i = 0; i < 6; ++i) m[size_t(i)] = t->regs[size_t(at + i)];
    return m;
  }
  // The default retry limit is nonzero, which keeps the retry warning out of tests that compare
  // whole message lists.
  bool do_arm(std::optional<int> retry = 5) {
    return arm.arm(adapter, kOwn, kBssid, retry, log.logger, "Jaguar2");
  }
};

TEST(StationArm, RefusesBadAddressesWithoutTouchingRegisters) {
  const MacAddr multicast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const MacAddr zero{};
  struct Row {
    const char* name;
    MacAddr own;
    MacAddr bssid;
  };
  const Row rows[] = {{"multicast own", multicast, kBssid},
                      {"zero BSSID", kOwn, zero},
                      {"own is the BSSID", kOwn, kOwn}};
  for (const Row& row : rows) {
    Chip c;
    EXPECT_FALSE(c.arm.arm(c.adapter, row.own, row.bssid, 5, c.log.logger, "Jaguar2")) << row.name;
    // The addresses are checked before any register access, so there is not even a read in the
    // log.
    EXPECT_TRUE(c.t->log.empty()) << row.name;
    EXPECT_FALSE(c.arm.armed());
    EXPECT_EQ(c.messages(),
              std::vector<std::string>{"Jaguar2: station identity refused: own and BSSID must both "
                                       "be unicast, non-zero and different"})
        << row.name;
  }
}

TEST(StationArm, RefusesAPortSomethingElseOwns) {
  Chip c;
  c.t->poke(0x0102, 0xA7, 1);
  EXPECT_FALSE(c.do_arm());
  EXPECT_FALSE(c.arm.armed());
  // Just writes are counted here, because the port type has to be read before it can be refused:
  // 0xA7 has type 3 in its low two bits.
  EXPECT_EQ(c.t->writes(), 0u);
  EXPECT_EQ(c.messages(),
            std::vector<std::string>{
                "Jaguar2: station identity refused: port 0 already has net_type 3 (a beacon or an "
                "ACK responder owns it, or an earlier session left it set)"});

  Chip unreadable;
  // 0x0614 holds the last two bytes of the port's address. Without them the old state cannot be
  // saved, and arming is refused rather than started with no way back.
  unreadable.t->fail_read = {0x0614};
  EXPECT_FALSE(unreadable.do_arm());
  EXPECT_TRUE(unreadable.log.has("Jaguar2: station identity refused: the port-0 state could not be "
                                 "read, so no rollback target exists"));
}

TEST(StationArm, ArmsVerifiesAndClears) {
  Chip c;
  ASSERT_TRUE(c.do_arm());
  EXPECT_TRUE(c.arm.armed());
  EXPECT_EQ(c.mac_at(0x0610), kOwn);
  EXPECT_EQ(c.mac_at(0x0618), kBssid);
  // The type goes from 0 to 2 and the upper bits stay, so 0xA4 becomes 0xA6.
  EXPECT_EQ(c.t->peek(0x0102, 1), 0xA6u);
  EXPECT_EQ(c.messages(),
            std::vector<std::string>{"Jaguar2: station identity armed: own 02:11:22:33:44:55 BSSID "
                                     "0a:66:77:88:99:aa (net_type=Infra)"});

  ASSERT_TRUE(c.arm.clear(c.adapter, c.log.logger, "Jaguar2"));
  EXPECT_FALSE(c.arm.armed());
  // Clearing puts back the address found before arming, not zeros; the BSSID is zero because it
  // was zero then.
  EXPECT_EQ(c.mac_at(0x0610), kOldMac);
  EXPECT_EQ(c.mac_at(0x0618), (MacAddr{}));
  EXPECT_EQ(c.t->peek(0x0102, 1), 0xA4u);
  EXPECT_TRUE(c.log.has("Jaguar2: station identity cleared (pre-arm MACID/BSSID/net_type restored)"));

  // Nothing armed: no register is touched.
  c.t->log.clear();
  // Clearing with nothing armed counts as success, so callers need not check armed() first.
  EXPECT_TRUE(c.arm.clear(c.adapter, c.log.logger, "Jaguar2"));
  EXPECT_TRUE(c.t->log.empty());
}

TEST(StationArm, RetryLimitWarnings) {
  struct Row {
    std::optional<int> limit;
    const char* warning;
  };
  // A limit of 0 and an absent limit are different cases: 0 is a setting the user can change,
  // while no value means the die ignores the setting. Arming succeeds in both and just warns.
  const Row rows[] = {
      {5, nullptr},
      {0,
       "Jaguar2: station identity armed with tx.retry_limit=0 - the MAC will not retransmit this "
       "station's unacknowledged unicast. Set QUARNELL_TX_RETRY_LIMIT / tx.retry_limit (nonzero) "
       "and send unicast with an ACK-requesting radiotap"},
      {std::nullopt,
       "Jaguar2: station identity armed on a die that ignores tx.retry_limit and sends every "
       "unicast frame once - the MAC will not retransmit this station's unacknowledged unicast"},
  };
  for (const Row& row : rows) {
    Chip c;
    ASSERT_TRUE(c.do_arm(row.limit));
    std::vector<std::string> warnings;
    for (const auto& line : c.log.lines()) {
      // The prefix is 13 characters long, so substr(13) leaves the bare message.
      if (line.rfind("quarnell [W] ", 0) == 0) warnings.push_back(line.substr(13));
    }
    if (row.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{row.warning});
    }
  }
}

TEST(StationArm, ReadBackMismatchRollsBack) {
  Chip c;
  // The fault drops the second byte of the 0x0614 write, which is address 0x0615. It keeps the old
  // 0x03 where 0x55 was wanted, so read-back fails. The rollback wants 0x03 there, so it still
  // verifies.
  c.t->drop_byte[0x0614] = 1;  // the last byte of the own address never lands
  EXPECT_FALSE(c.do_arm());
  EXPECT_FALSE(c.arm.armed());
  EXPECT_EQ(c.mac_at(0x0610), kOldMac);
  EXPECT_EQ(c.mac_at(0x0618), (MacAddr{}));
  EXPECT_EQ(c.t->peek(0x0102, 1), 0xA4u);
  EXPECT_TRUE(c.log.has("Jaguar2: station identity arm did not read back; pre-arm port state "
                        "restored and verified"));
}

TEST(StationArm, FailedRollbackKeepsTheSnapshotForClear) {
  Chip c;
  // The BSSID reads once for the snapshot, then stops answering.
  int bssid_reads = 0;
  // Lets the test repair the chip later and show that a retry then succeeds.
  bool broken = true;
  c.t->on_read = [&](uint16_t a, int) -> std::optional<uint32_t> {
    // The counter goes up just for reads of 0x0618 while broken is set. Read 1 serves the
    // snapshot; read 2 and later ones throw, in the read-back of both the arm and its rollback.
    if (a == 0x0618 && broken && ++bssid_reads > 1) {
      throw quarnell::RegisterReadError(quarnell::RegisterReadError::kFailed);
    }
    return std::nullopt;
  };
  EXPECT_FALSE(c.do_arm());
  // armed() does not mean that arming worked. It stays true while there is a snapshot still to be
  // restored, and dropping it here would lose the port's old state.
  EXPECT_TRUE(c.arm.armed());
  EXPECT_TRUE(c.log.has("Jaguar2: station identity arm did not read back AND the rollback did not "
                        "verify; port-0 state is unknown (Clear will retry it)"));

  // A clear that cannot verify returns false and keeps the snapshot, so it can be called again.
  EXPECT_FALSE(c.arm.clear(c.adapter, c.log.logger, "Jaguar2"));
  EXPECT_TRUE(c.log.has("Jaguar2: station identity clear did not verify; the port may still answer "
                        "for the station address"));
  // Retiring tries the same clear and, when that fails, also keeps the snapshot.
  c.arm.retire(c.adapter, c.log.logger, "Jaguar2");
  EXPECT_TRUE(c.arm.armed());
  EXPECT_TRUE(c.log.has("Jaguar2: station identity kept across the bring-up: its clear did not "
                        "verify, so ClearStationIdentity will retry it"));

  broken = false;
  // The registers answer again, and the snapshot from the first arm is still there to restore the
  // original address and type.
  EXPECT_TRUE(c.arm.clear(c.adapter, c.log.logger, "Jaguar2"));
  EXPECT_FALSE(c.arm.armed());
  EXPECT_EQ(c.mac_at(0x0610), kOldMac);
  EXPECT_EQ(c.t->peek(0x0102, 1), 0xA4u);
}

TEST(StationArm, ReArmingKeepsTheFirstSnapshot) {
  Chip c;
  ASSERT_TRUE(c.do_arm());
  const MacAddr other{0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
  // The port now has type 2, which a first arm would refuse.
  ASSERT_TRUE(c.arm.arm(c.adapter, other, kBssid, 5, c.log.logger, "Jaguar2"));
  EXPECT_EQ(c.mac_at(0x0610), other);
  ASSERT_TRUE(c.arm.clear(c.adapter, c.log.logger, "Jaguar2"));
  // The original address comes back, not kOwn. A new snapshot on the second arm would have saved
  // the first arm's address as the state to restore.
  EXPECT_EQ(c.mac_at(0x0610), kOldMac);
}

TEST(AckResponder, Enable) {
  Chip c;
  ASSERT_TRUE(ack::enable(c.adapter, kOwn.data()));
  EXPECT_EQ(c.mac_at(0x0610), kOwn);
  // The responder puts its own address in the BSSID registers too and sets type 3, where a station
  // has the access point's BSSID and type 2.
  EXPECT_EQ(c.mac_at(0x0618), kOwn);
  EXPECT_EQ(c.t->peek(0x0102, 1), 0xA7u);

  // A refused first write is tried once more, and nothing else is written.
  Chip refused;
  refused.t->refuse_write = {0x0102};
  EXPECT_FALSE(ack::enable(refused.adapter, kOwn.data()));
  std::vector<test::MemTransport::Access> writes;
  for (const auto& a : refused.t->log)
    if (a.op == 'w') writes.push_back(a);
  // 0xA4 is type 0: the port is switched off before its addresses change, and if that write is
  // refused twice the addresses are left alone.
  const std::vector<test::MemTransport::Access> want = {{'w', 0x0102, 1, 0xA4},
                                                        {'w', 0x0102, 1, 0xA4}};
  EXPECT_EQ(writes, want);

  // A refused address write stops there.
  Chip half;
  half.t->refuse_write = {0x0618};
  EXPECT_FALSE(ack::enable(half.adapter, kOwn.data()));
  // The type is set last, so a failed address write leaves the port at type 0 and not enabled with
  // half an identity.
  EXPECT_EQ(half.t->peek(0x0102, 1), 0xA4u);
}

TEST(AckResponder, FailingReadsAnswerFalse) {
  Chip c;
  // Each of the five calls reads 0x0102, and a failing read has to come back as false rather than
  // as an exception.
  c.t->fail_read = {0x0102};
  ack::StationRestore s;
  EXPECT_FALSE(ack::enable(c.adapter, kOwn.data()));
  EXPECT_FALSE(ack::arm_station(c.adapter, kOwn.data(), kBssid.data()));
  EXPECT_FALSE(ack::snapshot_station_restore(c.adapter, s));
  EXPECT_FALSE(ack::restore_station(c.adapter, s));
  EXPECT_FALSE(ack::station_matches(c.adapter, s));

  Chip w;
  w.t->refuse_write = {0x0614};
  EXPECT_FALSE(ack::restore_port_identity(w.adapter, {1, 2, 3, 4}));
  // The second register is refused, yet the fourth value still lands, so one failure does not stop
  // the rest of the restore, although the result is false.
  EXPECT_EQ(w.t->peek(0x061C, 2), 4u);  // every register is still tried
}

std::vector<test::MemTransport::Access> writes_of(const test::MemTransport& t) {
  std::vector<test::MemTransport::Access> out;
  for (const auto& a : t.log)
    if (a.op == 'w') out.push_back(a);
  return out;
}

TEST(Beamformee, WritesInOrder) {
  quarnell::bf::BfeeConfig cfg;
  cfg.reg_718 = 0x12;
  cfg.reg_71b = 0x34;
  cfg.csi_report_param = 0x01020304;
  cfg.clear_1680 = true;
  cfg.set_6a1_6a2_enables = true;
  cfg.extra_reg = 0x06FF;
  cfg.extra_value = 0xCAFE;
  Chip c;
  // The start values show that the enables are added to what is there: 0x01 becomes 0x41 and 0x02
  // becomes 0x32.
  c.t->poke(0x06A1, 0x01, 1);
  c.t->poke(0x06A2, 0x02, 1);
  quarnell::bf::arm_beamformee(c.adapter, kBssid.data(), cfg);
  using A = test::MemTransport::Access;
  // The BSSID goes out one byte at a time from 0x06E4, the report parameter is repeated in three
  // registers, and the extra register comes last.
  const std::vector<A> want = {
      {'w', 0x0718, 1, 0x12},       {'w', 0x071B, 1, 0x34},       {'w', 0x06E4, 1, 0x0A},
      {'w', 0x06E5, 1, 0x66},       {'w', 0x06E6, 1, 0x77},       {'w', 0x06E7, 1, 0x88},
      {'w', 0x06E8, 1, 0x99},       {'w', 0x06E9, 1, 0xAA},       {'w', 0x1680, 2, 0},
      {'w', 0x06A1, 1, 0x41},       {'w', 0x06A2, 1, 0x32},       {'w', 0x06F4, 4, 0x01020304},
      {'w', 0x06F8, 4, 0x01020304}, {'w', 0x06FC, 4, 0x01020304}, {'w', 0x06FF, 4, 0xCAFE},
  };
  EXPECT_EQ(writes_of(*c.t), want);

  Chip mu;
  // Starting from all ones makes cleared bits visible: 0x14C0 loses bits 8-10 in one write and
  // bits 1-5 in the next, ending at 0xFFFFF8C1.
  mu.t->poke(0x14C0, 0xFFFFFFFF, 4);
  mu.t->poke(0x1684, 0xFFFF, 2);
  mu.t->poke(0x042F, 0x01, 1);
  mu.t->poke(0x045F, 0xFF, 1);
  // This byte lies inside the final 32-bit write to 0x0718. Its 0x55 is not kept: 0x00020200 puts
  // 0x02 there.
  mu.t->poke(0x0719, 0x55, 1);
  quarnell::bf::arm_beamformee_mu(mu.adapter, kBssid.data(), quarnell::bf::kBfeeJaguar23);
  const std::vector<A> all = writes_of(*mu.t);
  // The first 11 writes are the single-user setup: two settings, six BSSID bytes and three report
  // registers. Ten multi-user writes follow, and they are compared separately.
  ASSERT_EQ(all.size(), 11u + 10u);
  EXPECT_EQ(all[10], (A{'w', 0x06FC, 4, 0}));
  const std::vector<A> tail(all.begin() + 11, all.end());
  const std::vector<A> want_mu = {
      {'w', 0x14C0, 4, 0xFFFFF8FF}, {'w', 0x14C0, 4, 0xFFFFF8C1}, {'w', 0x14C4, 4, 0},
      {'w', 0x14C8, 4, 0x111110},   {'w', 0x14CC, 4, 0},          {'w', 0x1684, 2, 0xFE00},
      {'w', 0x042F, 1, 0xD1},       {'w', 0x045D, 1, 4},          {'w', 0x045F, 1, 0xFC},
      {'w', 0x0718, 4, 0x00020200},
  };
  EXPECT_EQ(tail, want_mu);
}

TEST(Beamformee, FailingReadStopsTheSequence) {
  quarnell::bf::BfeeConfig cfg;
  cfg.set_6a1_6a2_enables = true;
  cfg.param_16bit = true;
  Chip c;
  c.t->fail_read = {0x06A2};
  quarnell::bf::arm_beamformee_mu(c.adapter, kBssid.data(), cfg);
  const auto w = writes_of(*c.t);
  // Two settings, six BSSID bytes and the 0x06A1 enable make nine. The report registers and the
  // multi-user part come after the failing read and are not reached.
  ASSERT_EQ(w.size(), 9u);  // up to the 0x6A1 enable
  EXPECT_EQ(w.back().address, 0x06A1u);
  // The failure ends in a log line instead of an exception, and the nine writes already made are
  // not undone.
  EXPECT_EQ(c.messages(), std::vector<std::string>{"bf: beamformee arm stopped: rtw_read"});
}

}  // namespace
