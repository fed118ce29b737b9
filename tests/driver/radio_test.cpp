// The radio interface's defaults, on a radio that implements only what every
// family must.

#include "driver/radio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

namespace {

// Records in public fields what reaches its overrides. Other calls land in the defaults of
// IRtlRadio, and where a default builds on one of these overrides, the fields show what it passed
// on.
class BareRadio : public IRtlRadio {
 public:
  void Init(RxCallback, SelectedChannel c) override { channel = c; }
  void InitWrite(SelectedChannel c) override { channel = c; }
  void StartRxLoop(RxCallback) override {}
  void SetMonitorChannel(SelectedChannel c) override {
    channel = c;
    ++retunes;
  }
  bool send_packet(const uint8_t* frame, size_t length) override {
    // Stored before the length check, so sent counts calls and not accepted frames. Only the
    // pointer is kept; the frame itself stays with the caller.
    sent.push_back(frame);
    return length != 0;  // a zero-length frame is refused
  }
  SelectedChannel GetSelectedChannel() override { return channel; }
  void SetCcaMode(bool) override {}
  void SetTxPowerIndexOverride(int index) override { override_index = index; }

  SelectedChannel channel;
  int retunes = 0;
  std::vector<const uint8_t*> sent;
  int override_index = -100;
};

TEST(RadioDefaults, NotSupportedAnswers) {
  BareRadio r;
  IRtlRadio& radio = r;
  quarnell::MacAddr mac{};
  uint8_t buf[8] = {};
  uint64_t a = 0, b = 0;
  bool x = false, y = false;
  struct Row {
    const char* op;
    long long got;
    long long want;
  };
  // The calls run while this table is being filled, in row order, and bool and integer answers
  // share the long long columns. ClearStationIdentity is the one bool answer that is true, and
  // SetXtalCap and GetXtalCap answer -1, not 0.
  const Row rows[] = {
      {"SetTxPowerOffsetQdb", radio.SetTxPowerOffsetQdb(-40), 0},
      {"SetTxPowerRateDiffs", radio.SetTxPowerRateDiffs(quarnell::TxRateDiffsQdb{}), false},
      {"ReApplyTxPower", radio.ReApplyTxPower(), false},
      {"SetAckResponder", radio.SetAckResponder(mac), false},
      {"SetStationIdentity", radio.SetStationIdentity(mac, mac), false},
      {"ClearStationIdentity", radio.ClearStationIdentity(), true},
      {"SetAmpduMode", radio.SetAmpduMode({}), false},
      {"SendTrigger", radio.SendTrigger({}), false},
      {"ConfigureTwt", radio.ConfigureTwt({}), false},
      {"TeardownTwt", radio.TeardownTwt({}), false},
      {"TwtBindSta", radio.TwtBindSta({}), false},
      {"ConfigureTwtOfdma", radio.ConfigureTwtOfdma({}), false},
      {"ConfigureUlOfdma", radio.ConfigureUlOfdma({}), false},
      {"RegisterPeerSta", radio.RegisterPeerSta(buf, 1, 2), false},
      {"RegisterBeamformee", radio.RegisterBeamformee(buf, 1, 2, {}), false},
      {"StartSounding", radio.StartSounding({}), false},
      {"GetPermanentMacAddress", radio.GetPermanentMacAddress(buf), false},
      {"ReadTsf", (long long)radio.ReadTsf(), 0},
      {"WriteTsf", radio.WriteTsf(5), false},
      {"ReadTsfAndFreeRun", radio.ReadTsfAndFreeRun(a, b), false},
      {"StartBeacon", radio.StartBeacon(buf, 8, 100), false},
      {"UpdateBeaconPayload", radio.UpdateBeaconPayload(buf, 8), false},
      {"StopBeacon", radio.StopBeacon(), false},
      {"SetBeaconBackoff", radio.SetBeaconBackoff(true), false},
      {"AdjustBeaconTiming", radio.AdjustBeaconTiming(-7), 0},
      {"AdjustBeaconTimingFine", radio.AdjustBeaconTimingFine(-7), 0},
      {"PinBeaconTbtt", radio.PinBeaconTbtt(12), 0},
      {"ArmChannelBusy", radio.ArmChannelBusy(1000), 0},
      {"GetFwBootStatus", radio.GetFwBootStatus(), 0},
      {"NextTxReportTag", radio.NextTxReportTag().has_value(), false},
      {"SetXtalCap", radio.SetXtalCap(20), -1},
      {"GetXtalCap", radio.GetXtalCap(), -1},
      {"ArmNhmBusy", radio.ArmNhmBusy(1000), 0},
      {"GetTxDmaStatus", radio.GetTxDmaStatus(), 0},
      {"HasTxDmaStatus", radio.HasTxDmaStatus(), false},
      {"DumpMacRegisters", radio.DumpMacRegisters(), false},
      {"ReadPacketBuffer", radio.ReadPacketBuffer(0, 0, buf, 8), false},
      {"SetCcaGates", radio.SetCcaGates(true, true), false},
      {"GetCcaGates", radio.GetCcaGates(x, y), false},
      {"ccx_tick_shift_now", radio.ccx_tick_shift_now(), 0},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.op;
  // Nothing above may have touched the channel.
  EXPECT_EQ(r.retunes, 0);
}

// The default records must be recognisable as empty. Some fields where zero could pass for a
// reading start at another value, such as 0xFFFF, 0xFF or -1, and the valid flags checked here are
// false.
TEST(RadioDefaults, Records) {
  BareRadio r;
  IRtlRadio& radio = r;

  const auto ampdu = radio.GetAmpduMode();
  EXPECT_FALSE(ampdu.enabled);
  EXPECT_EQ(ampdu.tid, 0);
  EXPECT_EQ(ampdu.max, 16);
  EXPECT_EQ(ampdu.density, 7);
  EXPECT_TRUE(ampdu.no_ack);
  EXPECT_EQ(ampdu.max_time, 0x20);
  EXPECT_TRUE(ampdu.burst_clr);

  const auto tx = radio.GetTxCaps();
  const uint8_t want_tx[6] = {0, 0, 0, 0, 0, 20};
  // Copying the fields one by one into bytes fixes their order and keeps struct padding out of
  // memcmp.
  const uint8_t got_tx[6] = {tx.flag0, tx.tx_streams, tx.stbc, tx.flag3, tx.flag4, tx.widest_mhz};
  EXPECT_EQ(0, std::memcmp(want_tx, got_tx, 6));

  const auto caps = radio.GetAdapterCaps();
  EXPECT_EQ(caps.valid, 0);
  // EXPECT_STREQ tells a null pointer from an empty string, so these names must be real, empty
  // text that a caller can print.
  EXPECT_STREQ(caps.chip, "");
  EXPECT_STREQ(caps.product, "");
  EXPECT_STREQ(caps.chip_tag, "");
  EXPECT_STREQ(caps.bus, "");
  EXPECT_EQ(caps.tx_caps.widest_mhz, 20);
  EXPECT_FALSE(caps.power_caps.valid);
  EXPECT_FALSE(caps.ranges[3].present);
  EXPECT_FALSE(caps.xtal.supported);

  const auto power = radio.GetTxPowerState();
  EXPECT_FALSE(power.valid);
  EXPECT_EQ(power.index_override, -1);
  EXPECT_EQ(power.agc_ref[0], 0xFFFF);
  EXPECT_EQ(power.agc_ref[2], 0xFFFF);
  EXPECT_FALSE(power.agc_ref_valid);

  const auto thermal = radio.GetThermalStatus();
  EXPECT_EQ(thermal.baseline, 0xFF);
  EXPECT_FALSE(thermal.valid);

  const auto efuse = radio.ProbeEfuseStability(3);
  EXPECT_FALSE(efuse.valid);
  EXPECT_EQ(efuse.first_diff_offset, 0xFFFF);

  const auto energy = radio.GetRxEnergy(true);
  EXPECT_EQ(energy.tick_us, 4);
  EXPECT_FALSE(energy.clm_valid);
  EXPECT_FALSE(energy.nhm_valid);

  const auto quality = radio.GetRxQuality();
  EXPECT_STREQ(quality.verdict_name, "NO_SIGNAL");
  // The default record does not come from classify_link_health, which gives NO_SIGNAL a cause
  // text; here the name stands with an empty cause.
  EXPECT_STREQ(quality.cause, "");
  EXPECT_FALSE(quality.any_frames);

  EXPECT_FALSE(radio.GetChannelBusy().valid);
  EXPECT_FALSE(radio.ReadNhmBusy().done);
  EXPECT_FALSE(radio.GetActiveRxPaths().any_frames);
  EXPECT_FALSE(radio.GetTxPowerCaps().valid);
  EXPECT_EQ(radio.GetTxStats().submitted, 0u);
}

TEST(RadioRecords, StartingValues) {
  struct Probe : BareRadio {
    quarnell::ChannelBusyArm arm() {
      // The return value is built before the lock is released, so the caller gets a copy taken
      // under the mutex.
      std::lock_guard lock(radio_state_mutex);
      return busy_arm;
    }
  } radio;
  const auto arm = radio.arm();
  EXPECT_FALSE(arm.armed);
  EXPECT_EQ(arm.period_ticks, 0);
  EXPECT_EQ(arm.tick_us, 4u);
  EXPECT_EQ(arm.tx_baseline, 0u);
  EXPECT_EQ(arm.abort_code, 0);
  EXPECT_EQ(arm.last_status, 0);

  // A const object without an initialiser compiles only when the type supplies its own defaults,
  // so this declaration is a check in itself.
  const Packet p;
  EXPECT_EQ(p.spare, 511);
  EXPECT_EQ(p.kind, 0u);
  EXPECT_EQ(p.data, nullptr);

  const quarnell::TxMode mode;
  EXPECT_EQ(mode.no_aggregate, 0);
  // These types are empty, so the {} passed in NotSupportedAnswers is a complete argument. Giving
  // one of them a field stops the build here and calls for a look at such callers.
  static_assert(std::is_empty_v<quarnell::TriggerConfig> && std::is_empty_v<quarnell::TwtConfig> &&
                std::is_empty_v<quarnell::TwtStaAct> && std::is_empty_v<quarnell::TwtOfdmaConfig> &&
                std::is_empty_v<quarnell::UlOfdmaConfig> && std::is_empty_v<quarnell::StaBfCaps> &&
                std::is_empty_v<quarnell::SoundingConfig>);
}

TEST(RadioDefaults, WithCcxRunsNoBody) {
  BareRadio radio;
  bool ran = false;
  // The default answers false and must not run the body. ran is captured by reference so that a
  // call would show.
  EXPECT_FALSE(radio.with_ccx([&](const quarnell::NhmRegs&, const IRtlRadio::CcxRead&,
                                  const IRtlRadio::CcxWrite&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(RadioDefaults, SendPacketsSkipsNullViewsAndCountsAccepted) {
  const uint8_t a[4] = {}, b[4] = {}, c[1] = {};
  struct Case {
    const char* name;
    std::vector<TxPacketView> views;
    size_t want_sent;
    size_t want_calls;
  };
  // In the first case the null view is skipped: 3 views, 2 calls, 2 sent. In the second the
  // zero-length frame is passed on to send_packet and refused: 2 calls, 1 sent.
  const Case cases[] = {
      {"null among three", {{a, 4}, {nullptr, 4}, {b, 4}}, 2, 2},
      {"refused frame does not stop the loop", {{c, 0}, {a, 4}}, 1, 2},
      {"none", {}, 0, 0},
  };
  for (const auto& k : cases) {
    BareRadio radio;
    EXPECT_EQ(radio.send_packets(k.views.data(), k.views.size()), k.want_sent) << k.name;
    EXPECT_EQ(radio.sent.size(), k.want_calls) << k.name;
  }
  BareRadio radio;
  // A null array is answered with 0 and no call to send_packet, even with a count of 3.
  EXPECT_EQ(radio.send_packets(nullptr, 3), 0u);
  EXPECT_TRUE(radio.sent.empty());
}

// Both defaults take the current channel, change one field and hand the result to
// SetMonitorChannel, so a family without a fast path still retunes. That is why two calls end as
// two retunes.
TEST(RadioDefaults, FastRetuneAndBandwidthKeepTheOtherFields) {
  BareRadio radio;
  // Assigned directly, so it does not count as a retune. The order is channel, primary_offset,
  // width and spare, and each gets a value of its own so that a lost field shows.
  radio.channel = {149, 1, CHANNEL_WIDTH_80, 0x5A};
  radio.FastRetune(36, true);
  EXPECT_EQ(radio.channel.channel, 36);
  EXPECT_EQ(radio.channel.primary_offset, 1);
  EXPECT_EQ(radio.channel.width, CHANNEL_WIDTH_80);
  EXPECT_EQ(radio.channel.spare, 0x5A);

  // Starts from the result of FastRetune: the channel must stay 36 and not go back to 149.
  radio.FastSetBandwidth(CHANNEL_WIDTH_10);
  EXPECT_EQ(radio.channel.channel, 36);
  EXPECT_EQ(radio.channel.primary_offset, 1);
  EXPECT_EQ(radio.channel.width, CHANNEL_WIDTH_10);
  EXPECT_EQ(radio.channel.spare, 0x5A);
  EXPECT_EQ(radio.retunes, 2);
}

// SetTxPower passes its value on unchanged. 200 also shows that it is not squeezed through a
// signed byte, which would give -56.
TEST(RadioDefaults, SetTxPowerReachesTheIndexOverride) {
  BareRadio radio;
  radio.SetTxPower(200);
  EXPECT_EQ(radio.override_index, 200);
}

// The slot a virtual operation takes in the vtable (Itanium C++ ABI: a
// pointer to a virtual member is one more than its byte offset there).
template <typename F>
long slot_of(F pmf) {
  // A member pointer in this ABI is two words: the function or slot, and an adjustment to this. An
  // ABI with another size stops the build here instead of giving wrong slots.
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t));
  uintptr_t raw[2];
  std::memcpy(raw, &pmf, sizeof raw);
  // With 8-byte pointers, Init at slot 2 has byte offset 16 and is stored as 17: (17 - 1) / 8 = 2.
  // An even value is not taken for a slot and gives -1, which matches no expected number.
  return raw[0] & 1 ? long((raw[0] - 1) / sizeof(void*)) : -1;
}

// Families built elsewhere call through this layout: the destructor takes
// slots 0 and 1, then every operation in its fixed order.
TEST(RadioInterface, SlotOrder) {
  // The order here is the contract. An operation inserted, moved or removed in the middle shifts
  // the slots after it, and callers built against the earlier layout would reach the wrong
  // function. The test cannot see an operation it does not list, so one added at the end needs its
  // entry here and a new count below.
  const long slots[] = {
      slot_of(&IRtlRadio::Init),
      slot_of(&IRtlRadio::InitWrite),
      slot_of(&IRtlRadio::StartRxLoop),
      slot_of(&IRtlRadio::StopRxLoop),
      slot_of(&IRtlRadio::SetMonitorChannel),
      slot_of(&IRtlRadio::FastRetune),
      slot_of(&IRtlRadio::FastSetBandwidth),
      slot_of(&IRtlRadio::SetTxPower),
      slot_of(&IRtlRadio::GetTxPowerCaps),
      slot_of(&IRtlRadio::SetTxPowerOffsetQdb),
      slot_of(&IRtlRadio::SetTxPowerIndexOverride),
      slot_of(&IRtlRadio::SetTxPowerRateDiffs),
      slot_of(&IRtlRadio::ReApplyTxPower),
      slot_of(&IRtlRadio::GetTxPowerState),
      slot_of(&IRtlRadio::GetThermalStatus),
      slot_of(&IRtlRadio::GetTxCaps),
      slot_of(&IRtlRadio::GetAdapterCaps),
      slot_of(&IRtlRadio::GetActiveRxPaths),
      slot_of(&IRtlRadio::send_packet),
      slot_of(&IRtlRadio::SetAckResponder),
      slot_of(&IRtlRadio::ClearAckResponder),
      slot_of(&IRtlRadio::SetStationIdentity),
      slot_of(&IRtlRadio::ClearStationIdentity),
      slot_of(&IRtlRadio::SetAmpduMode),
      slot_of(&IRtlRadio::ClearAmpduMode),
      slot_of(&IRtlRadio::GetAmpduMode),
      slot_of(&IRtlRadio::SendTrigger),
      slot_of(&IRtlRadio::ConfigureTwt),
      slot_of(&IRtlRadio::TeardownTwt),
      slot_of(&IRtlRadio::TwtBindSta),
      slot_of(&IRtlRadio::ConfigureTwtOfdma),
      slot_of(&IRtlRadio::ConfigureUlOfdma),
      slot_of(&IRtlRadio::RegisterPeerSta),
      slot_of(&IRtlRadio::RegisterBeamformee),
      slot_of(&IRtlRadio::StartSounding),
      slot_of(&IRtlRadio::send_packets),
      slot_of(&IRtlRadio::GetSelectedChannel),
      slot_of(&IRtlRadio::GetPermanentMacAddress),
      slot_of(&IRtlRadio::ReadTsf),
      slot_of(&IRtlRadio::WriteTsf),
      slot_of(&IRtlRadio::ReadTsfAndFreeRun),
      slot_of(&IRtlRadio::StartBeacon),
      slot_of(&IRtlRadio::UpdateBeaconPayload),
      slot_of(&IRtlRadio::StopBeacon),
      slot_of(&IRtlRadio::SetBeaconBackoff),
      slot_of(&IRtlRadio::SetCcaMode),
      slot_of(&IRtlRadio::AdjustBeaconTiming),
      slot_of(&IRtlRadio::AdjustBeaconTimingFine),
      slot_of(&IRtlRadio::PinBeaconTbtt),
      slot_of(&IRtlRadio::Stop),
      slot_of(&IRtlRadio::SetTxMode),
      slot_of(&IRtlRadio::ClearTxMode),
      slot_of(&IRtlRadio::GetTxStats),
      slot_of(&IRtlRadio::GetRxQuality),
      slot_of(&IRtlRadio::GetChannelBusy),
      slot_of(&IRtlRadio::ArmChannelBusy),
      slot_of(&IRtlRadio::GetFwBootStatus),
      slot_of(&IRtlRadio::NextTxReportTag),
      slot_of(&IRtlRadio::SetXtalCap),
      slot_of(&IRtlRadio::GetXtalCap),
      slot_of(&IRtlRadio::GetRxEnergy),
      slot_of(&IRtlRadio::ArmNhmBusy),
      slot_of(&IRtlRadio::ReadNhmBusy),
      slot_of(&IRtlRadio::ProbeEfuseStability),
      slot_of(&IRtlRadio::DumpChipState),
      slot_of(&IRtlRadio::GetTxDmaStatus),
      slot_of(&IRtlRadio::HasTxDmaStatus),
      slot_of(&IRtlRadio::DumpMacRegisters),
      slot_of(&IRtlRadio::ReadPacketBuffer),
      slot_of(&IRtlRadio::SetCcaGates),
      slot_of(&IRtlRadio::GetCcaGates),
      slot_of(&IRtlRadio::with_ccx),
      slot_of(&IRtlRadio::ccx_tick_shift_now),
  };
  ASSERT_EQ(std::size(slots), 73u);
  // The + 2 leaves room for the two destructor slots: Init is expected at 2 and
  // ccx_tick_shift_now, at index 72, at 74.
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], long(i) + 2) << "operation " << i;
}

}  // namespace
