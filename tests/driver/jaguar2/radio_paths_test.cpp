// The Jaguar2 radio's receive loop, transmit path, beacons, measurements and
// fast retunes as the radio runs them, on the emulated RTL8822B in-process
// (and the RTL8821C where its steps differ): the loop that Init ends in,
// the TX-status reports, the notch a tone mask leaves, the channel a frame
// names, Stop, the read-outs before and after bring-up, the marks a
// channel-busy measurement takes, and the fast paths and their fall-backs.
#include "driver/jaguar2/measure.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar2/radio_rig.h"
#include "tests/driver/jaguar2/radiotap_frames.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace j2test {
namespace {

using jaguar2::ChipVariant;

// The chip's transport with a look at every register write as it goes by:
// a test acts at a known point of a long sequence (the bring-up).
class HookTransport final : public quarnell::ITransport {
 public:
  // Shares ownership of the chip's transport. The adapter talks to this wrapper while the rig
  // keeps its own pointer to the same inner object, so both see one chip state.
  HookTransport(std::shared_ptr<quarnell::ITransport> inner) : in_(std::move(inner)) {}
  // Runs on the writing thread before the write is forwarded, so the chip still holds the old
  // value when the callback looks. Left empty, the wrapper just forwards.
  std::function<void(uint16_t address)> on_write;

  bool is_usb() const override { return in_->is_usb(); }
  uint8_t read8(uint16_t a) override { return in_->read8(a); }
  uint16_t read16(uint16_t a) override { return in_->read16(a); }
  uint32_t read32(uint16_t a) override { return in_->read32(a); }
  // The comma operator runs seen() first and then returns the inner transport's result, so a
  // failed write is still reported to the caller.
  bool write8(uint16_t a, uint8_t v) override { return seen(a), in_->write8(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return seen(a), in_->write16(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return seen(a), in_->write32(a, v); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return seen(a), in_->write_bytes(a, d, n); }
  // Wide writes take a 32-bit address, which the 16-bit callback cannot carry, so they are
  // forwarded without a call to on_write.
  bool write32_wide(uint32_t a, uint32_t v) override { return in_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return in_->read32_wide(a); }
  void write_batch_begin() override { in_->write_batch_begin(); }
  bool write_batch_end() override { return in_->write_batch_end(); }
  void flush_writes() override { in_->flush_writes(); }
  uint64_t ctrl_xfers() const override { return in_->ctrl_xfers(); }
  bool tx_async(uint8_t ep, const uint8_t* d, size_t n, uint32_t t) override { return in_->tx_async(ep, d, n, t); }
  int tx_sync(uint8_t ep, const uint8_t* d, size_t n, int t) override { return in_->tx_sync(ep, d, n, t); }
  void set_tx_sync_zlp(bool on) override { in_->set_tx_sync_zlp(on); }
  int tx_sync_data(uint8_t ep, const uint8_t* d, size_t n, int t) override { return in_->tx_sync_data(ep, d, n, t); }
  void rx_loop(int b, int t, RxData data, RxStop stop) override { in_->rx_loop(b, t, std::move(data), std::move(stop)); }
  int rx_raw(uint8_t* b, int n, int t) override { return in_->rx_raw(b, n, t); }
  void set_rx_max_wait_us(uint32_t us) override { in_->set_rx_max_wait_us(us); }
  int clear_halt(uint8_t ep) override { return in_->clear_halt(ep); }
  void quiesce_tx() override { in_->quiesce_tx(); }
  UsbInfo usb_info() const override { return in_->usb_info(); }
  TxStats tx_stats() const override { return in_->tx_stats(); }

 private:
  // Calling an empty std::function throws std::bad_function_call, hence the test before the call.
  void seen(uint16_t a) {
    if (on_write) on_write(a);
  }
  std::shared_ptr<quarnell::ITransport> in_;
};

// The radio with the TX-status callback a user installs.
class ReportingRadio final : public RtlJaguar2Device {
 public:
  using RtlJaguar2Device::RtlJaguar2Device;
  // Swaps the callback under the base class's tx_report_mutex, which ReportingRadio can reach
  // because it derives from the device.
  void on_report(std::function<void(const quarnell::TxReport&)> f) {
    std::lock_guard lock(tx_report_mutex);
    tx_report_callback = std::move(f);
  }
};

// A chip that sends what it has on bulk IN whatever its receive path's
// set-up (the sampler's aggregation mode is not a Wi-Fi radio's).
sim::chip::Options loose() {
  sim::chip::Options o;
  o.strict = false;
  return o;
}

// Frames of the emulated air, one every 10 ms of the clock.
void air_on(Rig& rig) {
  sim::chip::AirFrameKnobs air;
  air.enabled = true;
  air.period_us = 10000;
  rig.chip->set_air_frames(air);
}

// TX-power writes (the TXAGC words of both paths) of the trace.
size_t txagc_writes(const Rig& rig) {
  size_t n = 0;
  // Each comparison yields 0 or 1 and is added to the count. The range is half open: a write at
  // 0x1D00 counts, one at 0x1E00 does not. Reads are left out by the 'w' test.
  for (const auto& a : rig.trace()) n += a.op == 'w' && a.addr >= 0x1D00 && a.addr < 0x1E00;
  return n;
}

// Moves the manual clock on whenever a thread other than the test's sleeps
// on it: the DIG thread, which the loop's end joins from the test's thread.
class ClockPump {
 public:
  // The thread starts inside the initialiser list and keeps a reference to the clock, so the clock
  // must outlive the pump. Tests declare the pump after the rig for that reason: it is destroyed
  // first.
  explicit ClockPump(quarnell::ManualClock& clock)
      : thread_([this, &clock] {
          while (!stop_) {
            // Time moves in steps of 10 ms and stands still while nobody sleeps, so the pump does
            // not race the clock ahead of the code under test.
            if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(10));
            std::this_thread::yield();
          }
        }) {}
  // The flag must be set before the join, or the loop would go on and the join would not return.
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialised in this order, and the new thread
  // reads the flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// rfind with position 0 can match only at the start of the line, so a prefix found in the middle
// of a line does not count. Used where the rest of the line varies.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// ---------------------------------------------------------------- receive loop

TEST(Jaguar2RadioRx, InitEndsInTheLoopWithTheDigThreadBesideIt) {
  // Init does not return until its receive loop ends, so the packet callback has to ask for the
  // stop. Everything after Init then looks at what the loop and the DIG thread left behind.
  RadioRig rig(loose());
  rig.config.tuning.no_dig = false;
  auto& radio = rig.make();
  air_on(rig);
  ClockPump pump(rig.clock);
  rig.mark();
  int frames = 0;
  // The DIG thread waits on the clock that the loop's idle polls move on.
  radio.Init(
      [&](const Packet&) {
        // Waits for two independent events: three frames, and a gain value recorded by the DIG
        // thread. The latter may come later, so the frame count can pass 3 and the check below is
        // "at least".
        if (++frames >= 3 && radio.hal().dig.get().igi_valid) radio.StopRxLoop();
      },
      {36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_GE(frames, 3);
  EXPECT_TRUE(rig.logged("RtlJaguar2Device: DIG thread started"));
  EXPECT_TRUE(rig.logged("RtlJaguar2Device: entering RX loop (ch=36)"));
  EXPECT_TRUE(has_prefix(rig.lines(), "RtlJaguar2Device: RX loop exited ("));
  const RxEnergy e = radio.GetRxEnergy(false);
  EXPECT_TRUE(e.counters_valid) << "the record of the DIG thread's steps";
  EXPECT_TRUE(e.igi_valid);
  EXPECT_TRUE(radio.GetRxQuality().any_frames);
  EXPECT_FALSE(radio.GetRxQuality().any_frames) << "each reading starts a new window";
  const RxPathActivity paths = radio.GetActiveRxPaths();
  EXPECT_EQ(paths.paths, 2);
  EXPECT_EQ(paths.active_paths, 2) << "the air's frames come on both paths";

  // A second loop runs as a stand-alone start.
  rig.mark();
  frames = 0;
  radio.StartRxLoop([&](const Packet&) {
    // The equality asks for the stop once, at the second frame, though more frames may still be
    // delivered after it.
    if (++frames == 2) radio.StopRxLoop();
  });
  EXPECT_GE(frames, 2) << "the frames of the transfers in hand come before the stop";
  EXPECT_TRUE(rig.logged("RtlJaguar2Device: entering RX loop (ch=36)"));
}

TEST(Jaguar2RadioRx, AStopDuringBringUpKeepsInitsLoopFromRunning) {
  // Builds the adapter and radio by hand instead of through the rig's helpers, so that the hook
  // sits between them and the emulated chip.
  Rig rig(loose());
  rig.config.tuning.no_dig = true;
  auto hook = std::make_shared<HookTransport>(rig.transport);
  RtlAdapter adapter(hook, rig.log.logger, rig.config);
  RtlJaguar2Device radio(adapter, rig.log.logger, ChipVariant::kRtl8822b, rig.config);
  // 0x0640 is written late in the bring-up, after the stop request was
  // cleared at Init's start.
  hook->on_write = [&](uint16_t a) {
    // The request comes from inside Init, on its own thread, in the middle of the register
    // sequence. The bring-up must still run to its end; what must not happen is the loop after it.
    if (a == 0x0640) radio.StopRxLoop();
  };
  rig.mark();
  int frames = 0;
  radio.Init([&](const Packet&) { ++frames; }, {36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_TRUE(radio.brought_up());
  EXPECT_EQ(frames, 0);
  EXPECT_FALSE(has_prefix(rig.lines(), "RtlJaguar2Device: entering RX loop"));

  // Takes the hook out, so that a later write of 0x0640 cannot ask for another stop.
  hook->on_write = nullptr;
  air_on(rig);
  radio.StartRxLoop([&](const Packet&) {
    // The count is still 0 from the bring-up above, so the first frame here is number 1. If the
    // old stop request were kept, the loop would end without it.
    if (++frames == 1) radio.StopRxLoop();
  });
  EXPECT_EQ(frames, 1) << "a start clears the request";
}

// The order matters: bring-up without a loop, then the callback, then two frames, and last the
// loop that delivers the chip's answers. Each report is expected in two places, the user's
// callback and the event log.
TEST(Jaguar2RadioRx, TxStatusReportsReachTheCallbackAndTheRecord) {
  RadioRig rig(loose());
  rig.config.tuning.no_dig = true;
  rig.config.tx.report = 1;
  ReportingRadio radio(*rig.adapter, rig.log.logger, ChipVariant::kRtl8822b, rig.config);
  radio.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  std::vector<quarnell::TxReport> reports;
  radio.on_report([&](const quarnell::TxReport& r) { reports.push_back(r); });
  for (int i = 0; i < 2; ++i) {
    const auto f = j2fix::Radiotap().rate(12).frame(j2fix::dot11(80));
    ASSERT_TRUE(radio.send_packet(f.data(), f.size()));
  }
  int c2h = 0;
  radio.StartRxLoop([&](const Packet& p) {
    // The && counts C2H packets alone; other packets leave the counter as it is. The loop ends at
    // the second one, which matches the two frames sent.
    if (p.kind == jaguar2::kPacketC2h && ++c2h == 2) radio.StopRxLoop();
  });
  // Fatal on a mismatch, because the next lines index the vector at 0 and 1.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].tag, 0);
  EXPECT_EQ(reports[1].tag, 1);
  int records = 0;
  for (const auto& line : rig.log.events.lines()) {
    const auto r = testing_driver::parse(line);
    // The log holds other events as well, so lines of another kind are passed over before the
    // format is checked.
    if (r["ev"] != "tx.report") continue;
    ++records;
    EXPECT_EQ(r["fmt"], "halmac");
  }
  EXPECT_EQ(records, 2);
}

// Runs the same sequence with and without a mask. The loop leaves notch_active set only in the
// masked case, and the fast retune then has to write the notch register and clear the flag;
// without a mask it must leave the register alone.
TEST(Jaguar2RadioRx, AToneMaskLeavesTheNotchForTheNextFastRetune) {
  struct Case {
    bool csi;
    bool reset;  // the retune clears the notch registers
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.csi);
    RadioRig rig(loose());
    rig.config.tuning.no_dig = true;
    // Channel 36 is centred on 5180 MHz and spans 5170 to 5190 at 20 MHz, so the masked tones lie
    // inside it. Channel 40 spans 5190 to 5210, where the notch has no place.
    if (c.csi) rig.config.rx.csi_mask = "5185-5187";
    auto& radio = rig.up({36, 0, CHANNEL_WIDTH_20, 0});
    air_on(rig);
    radio.StartRxLoop([&](const Packet&) { radio.StopRxLoop(); });
    EXPECT_EQ(radio.hal().notch_active, c.csi);
    // Clears the trace, so a write of 0x0880 found below belongs to the retune and not to the
    // bring-up or the loop.
    rig.mark();
    radio.FastRetune(40, true);
    EXPECT_EQ(radio.GetSelectedChannel().channel, 40);
    EXPECT_EQ(!rig.at('w', 0x0880).empty(), c.reset);
    EXPECT_FALSE(radio.hal().notch_active);
  }
}

// ---------------------------------------------------------------- transmit

TEST(Jaguar2RadioTx, AFrameNamingAnotherChannelRetunesTheRadioFirst) {
  RadioRig rig;
  auto& radio = rig.up({6, 0, CHANNEL_WIDTH_20, 0});
  // 5180 MHz is channel 36, as (5180 - 5000) / 5 = 36, while the radio stands on channel 6 in the
  // other band.
  const auto f = j2fix::Radiotap().rate(12).channel(5180).frame(j2fix::dot11(100));
  // Counted after the bring-up, so the check below is on the difference: the frame adds exactly
  // one transfer.
  const size_t outs = rig.chip->bulk_outs().size();
  ASSERT_TRUE(radio.send_packet(f.data(), f.size()));
  EXPECT_EQ(radio.GetSelectedChannel().channel, 36);
  EXPECT_EQ(radio.hal().cur_channel, 36);
  const auto records = rig.chip->bulk_outs();
  ASSERT_EQ(records.size(), outs + 1);
  const auto& d = records.back().bytes;
  ASSERT_GE(d.size(), 48u);
  // Byte 6 holds bits 16-23 of the descriptor's word 1 (bytes 4-7); the mask keeps the low five of
  // them. It must reflect the new band, which shows the retune came before the descriptor was
  // built.
  EXPECT_EQ(d[6] & 0x1F, 7) << "rate ID of OFDM at 5 GHz";

  // The RTL8821C has no STBC: the flag is dropped from the descriptor.
  RadioRig c;
  auto& small = c.make(ChipVariant::kRtl8821c);
  // In the radiotap MCS field, known 0x22 marks the MCS index and the STBC bits as present, and
  // flags 0x20 asks for one STBC stream, so the request is a valid one that the chip variant has
  // to refuse.
  const auto stbc = j2fix::Radiotap().mcs(0x22, 0x20, 3).frame(j2fix::dot11(60));
  // Room for the 48-byte descriptor and the 60-byte 802.11 frame; the radiotap header is not part
  // of the block, so the returned size must be exactly 108.
  std::vector<uint8_t> block(48 + 60);
  ASSERT_EQ(small.build_tx_block(stbc.data(), stbc.size(), block.data(), 0), block.size());
  // Word 5 starts at byte 20, so byte 21 carries its bits 8-15 and the low two of those are bits
  // 8-9.
  EXPECT_EQ((block[21] >> 0) & 3, 0) << "word 5 bits 8-9";
}

// Sets up three things that Stop has to end, a thermal thread, a station identity and an armed
// measurement, and first asserts that each is really there, so that the checks after Stop mean
// something.
TEST(Jaguar2RadioTx, StopEndsTheThreadsAndTheClaimsOnThePort) {
  RadioRig rig;
  rig.config.tuning.thermal_tracking = true;
  auto& radio = rig.up();
  ASSERT_TRUE(radio.thermal_tracking());
  ASSERT_TRUE(radio.SetStationIdentity({0x02, 1, 2, 3, 4, 5}, {0x02, 9, 8, 7, 6, 5}));
  ASSERT_NE(rig.reg(0x0102, 1) & 3, 0u);
  ASSERT_NE(radio.ArmChannelBusy(4000), 0u);

  {
    // The inner scope ends the pump right after Stop, so the clock is no longer pushed on during
    // the checks that follow.
    ClockPump pump(rig.clock);  // the thermal thread sleeps on the clock
    radio.Stop();
  }
  EXPECT_FALSE(radio.thermal_tracking());
  EXPECT_EQ(rig.reg(0x0102, 1) & 3, 0u) << "the station identity is cleared";
  rig.mark();
  EXPECT_FALSE(radio.SetStationIdentity({0x02, 1, 2, 3, 4, 5}, {0x02, 9, 8, 7, 6, 5}));
  EXPECT_TRUE(rig.logged("Jaguar2: station identity refused until bring-up (Init/InitWrite) has finished"));
  // A retune marks an armed measurement with status 2. After Stop nothing is armed, so this one
  // must not leave that mark.
  radio.FastRetune(40, true);
  EXPECT_NE(radio.GetChannelBusy().status, 2) << "the measurement was dropped, nothing to abandon";

  // The value is arbitrary: the read-out must hand back the whole register word unchanged, and
  // still do so after Stop.
  rig.transport->write32(0x0210, 0x00C0FFEE);
  EXPECT_EQ(radio.GetTxDmaStatus(), 0x00C0FFEEu);
}

// ---------------------------------------------------------------- beacons on port 0

TEST(Jaguar2RadioBeacon, ABeaconAndAStationIdentityExcludeEachOther) {
  RadioRig rig;
  auto& radio = rig.up();
  // 0x80 is the first frame-control byte of an 802.11 beacon (management type, subtype 8).
  std::vector<uint8_t> body = j2fix::dot11(100, 0x80, true);
  const auto beacon = j2fix::Radiotap().rate(2).frame(body);
  ASSERT_TRUE(radio.StartBeacon(beacon.data(), beacon.size(), 100));
  rig.mark();
  EXPECT_FALSE(radio.SetStationIdentity({0x02, 1, 2, 3, 4, 5}, {0x02, 9, 8, 7, 6, 5}));
  EXPECT_TRUE(rig.logged("Jaguar2: station identity refused: the beacon owns port 0 (StopBeacon first)"));
  // Port 0 has one owner at a time. Stopping the beacon frees it for the identity, which then
  // blocks a new beacon in turn; both refusals return false and log a reason.
  ASSERT_TRUE(radio.StopBeacon());
  ASSERT_TRUE(radio.SetStationIdentity({0x02, 1, 2, 3, 4, 5}, {0x02, 9, 8, 7, 6, 5}));
  rig.mark();
  EXPECT_FALSE(radio.StartBeacon(beacon.data(), beacon.size(), 100));
  EXPECT_TRUE(rig.logged("beacon-tbtt(J2): refused: a station identity owns port 0 (ClearStationIdentity first)"));
  // Only the upper halves are compared, since the low half may move between the two reads. The TSF
  // counts microseconds, so the upper half changes once in 2^32 of them, about 71.6 minutes.
  EXPECT_EQ(radio.ReadTsf() >> 32, rig.chip->tsf() >> 32);
}

// ---------------------------------------------------------------- measurements

TEST(Jaguar2RadioMeasure, ReadOutsBeforeAndAfterBringUp) {
  RadioRig rig;
  // make() leaves the chip without a bring-up, so the first half reads the "nothing known" values:
  // 0xFF for the thermal baseline, 0xFFFF for the offset of a difference, and valid flags that are
  // false.
  auto& radio = rig.make();
  const ThermalStatus t0 = radio.GetThermalStatus();
  EXPECT_EQ(t0.current, 0);
  EXPECT_EQ(t0.baseline, 0xFF);
  EXPECT_FALSE(t0.valid);
  const EfuseStability s0 = radio.ProbeEfuseStability(3);
  EXPECT_FALSE(s0.valid);
  EXPECT_EQ(s0.reads, 0);
  EXPECT_EQ(s0.first_diff_offset, 0xFFFF);
  EXPECT_EQ(radio.GetFwBootStatus(), 0);
  // Refusal must mean both a false result and a callback that was not run, as the registers are
  // not ready for it.
  EXPECT_FALSE(radio.with_ccx([](const quarnell::NhmRegs&, const quarnell::CcxRead&, const quarnell::CcxWrite&) {
    ADD_FAILURE() << "ran before bring-up";
  }));
  const RxEnergy e0 = radio.GetRxEnergy(false);
  EXPECT_FALSE(e0.counters_valid);
  EXPECT_FALSE(e0.igi_valid);

  radio.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_EQ(radio.GetFwBootStatus(), 0x01010101);
  const ThermalStatus t1 = radio.GetThermalStatus();
  EXPECT_TRUE(t1.valid);
  EXPECT_NE(t1.baseline, 0xFF);
  // The difference is signed: a current value of 30 with a baseline of 35 must give -5, not a
  // wrapped unsigned number.
  EXPECT_EQ(t1.delta, int(t1.current) - int(t1.baseline));
  const EfuseStability s1 = radio.ProbeEfuseStability(3);
  EXPECT_TRUE(s1.valid);
  EXPECT_EQ(s1.reads, 3);
  EXPECT_EQ(s1.last_id, 0x8129);
  uint16_t control = 0;
  EXPECT_TRUE(radio.with_ccx([&](const quarnell::NhmRegs& r, const quarnell::CcxRead&, const quarnell::CcxWrite&) {
    control = r.control;
  }));
  EXPECT_EQ(control, 0x0994);
  uint8_t word[4];
  // The first argument selects the buffer: 2 is refused and 0 is read. Callers have to check the
  // result before they use the bytes.
  EXPECT_FALSE(radio.ReadPacketBuffer(2, 0, word, 4));
  EXPECT_TRUE(radio.ReadPacketBuffer(0, 0, word, 4));

  struct Width {
    ChannelWidth_t width;
    int shift;
  };
  // Each halving of the bandwidth below 20 MHz adds one to the tick shift. 40 MHz comes last to
  // show that the shift goes back to 0 after a narrow width.
  for (const Width w : {Width{CHANNEL_WIDTH_10, 1}, Width{CHANNEL_WIDTH_5, 2}, Width{CHANNEL_WIDTH_40, 0}}) {
    radio.SetMonitorChannel({36, 0, w.width, 0});
    EXPECT_EQ(radio.ccx_tick_shift_now(), w.shift);
  }
}

TEST(Jaguar2RadioMeasure, EnergyFromTheGainControlTheHistogramAndTheNoiseProbe) {
  RadioRig rig;
  rig.config.rx.energy_probe = true;
  auto& radio = rig.up({36, 0, CHANNEL_WIDTH_10, 0});
  sim::chip::DigKnobs dig;
  // One step of counters: 300 and 100 false alarms add up to the 400 expected below, with 100 of
  // them CCK; 700 and 50 are the OFDM and CCK channel-busy counts.
  dig.script = {{300, 100, 700, 50}};
  rig.chip->set_dig(dig);
  rig.chip->set_noise({{0xA8A8}});
  // Runs one gain-control step by hand, which fills the record that GetRxEnergy reads the counters
  // from. The step may move the gain, so the registers are set again after it.
  radio.hal().dig_step();
  // The floor is taken at the gain of the registers, here put back to 0x40.
  rig.transport->write32(0x0C50, (rig.reg(0x0C50) & ~0x7Fu) | 0x40);
  rig.transport->write32(0x0E50, (rig.reg(0x0E50) & ~0x7Fu) | 0x40);

  const RxEnergy e = radio.GetRxEnergy(true);
  EXPECT_TRUE(e.counters_valid);
  EXPECT_EQ(e.false_alarms, 400u);
  EXPECT_EQ(e.cck_false_alarms, 100u);
  EXPECT_EQ(e.ofdm_cca, 700u);
  EXPECT_EQ(e.cck_cca, 50u);
  EXPECT_TRUE(e.igi_valid);
  EXPECT_EQ(rig.chip->ccx().clm_period, 250) << "500 ticks >> the 10 MHz shift";
  EXPECT_TRUE(e.noise_floor_valid);
  EXPECT_EQ(e.noise_floor_dbm, -90);

  rig.chip->set_noise({{0xD4D4}});
  // The limit lies between the two probes: -90 dBm is reported, -68 dBm is rejected as too high
  // for a noise floor. The probe runs here without the histogram (argument false).
  EXPECT_FALSE(radio.GetRxEnergy(false).noise_floor_valid) << "a floor of -68 dBm is not believed";
}

// Status 2 stands for a measurement lost to a retune or width change, status 1 for one lost to a
// histogram read. The last two cases pair both kinds in either order, and the earlier one must
// win.
TEST(Jaguar2RadioMeasure, AnArmedChannelBusyMeasurementKeepsItsFirstDisturbance) {
  using Op = std::function<void(RtlJaguar2Device&)>;
  struct Case {
    const char* name;
    Op first, second;
    uint8_t status;
  };
  const Op retune = [](RtlJaguar2Device& r) { r.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0}); };
  // A FastRetune to the stored channel touches no register, so the channel here has to differ from
  // the one up() selects.
  const Op fast = [](RtlJaguar2Device& r) { r.FastRetune(44, true); };
  const Op narrow = [](RtlJaguar2Device& r) { r.FastSetBandwidth(CHANNEL_WIDTH_10); };
  const Op nhm = [](RtlJaguar2Device& r) { r.GetRxEnergy(true); };
  const Op none = [](RtlJaguar2Device&) {};
  const Case cases[] = {
      {"a full retune", retune, none, 2},
      {"a fast retune", fast, none, 2},
      {"a fast width change", narrow, none, 2},
      {"a histogram read", nhm, none, 1},
      {"a read, then a retune", nhm, retune, 1},
      {"a retune, then a read", fast, nhm, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so that a mark from one cannot show up in the next.
    RadioRig rig;
    auto& radio = rig.up();
    // Zero would mean that nothing was armed, and the status below would then say nothing about
    // the disturbance.
    ASSERT_NE(radio.ArmChannelBusy(4000), 0u);
    c.first(radio);
    c.second(radio);
    EXPECT_EQ(radio.GetChannelBusy().status, c.status);
  }
  // A bring-up starts without a measurement.
  RadioRig rig;
  auto& radio = rig.up();
  ASSERT_NE(radio.ArmChannelBusy(4000), 0u);
  // The second bring-up also changes the channel, yet the result must not read as a retune's: the
  // armed measurement is dropped, not marked.
  radio.InitWrite({40, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_NE(radio.GetChannelBusy().status, 2);
}

TEST(Jaguar2RadioMeasure, TheLogicAnalyserIsMadeOnceAndTheRtl8821cOfCutAWarns) {
  struct Case {
    ChipVariant variant;
    uint32_t sys_cfg;
    int warnings;
  };
  for (const Case c : {Case{ChipVariant::kRtl8821c, 0x00000000, 1}, Case{ChipVariant::kRtl8821c, k1t1r, 0},
                       Case{ChipVariant::kRtl8822b, 0x08000000, 0}}) {
    sim::chip::Options o;
    set_sys_cfg1(o, c.sys_cfg);
    RadioRig rig(o);
    auto& radio = rig.make(c.variant);
    // There is no bring-up in this test, so the chip version is read by hand; the warning depends
    // on the cut found there.
    radio.hal().read_chip_version();
    quarnell::LaParams p;
    p.poll_count = 1;
    rig.mark();
    // Two captures in a row: the warning belongs to the making of the analyser, so one warning
    // after two calls shows that the second call used the same object.
    radio.la_capture(p);
    radio.la_capture(p);
    EXPECT_EQ(rig.count_with("la_capture: 8821C cut A — LA clock bit unavailable, capture may time out"),
              c.warnings);
  }
}

// ---------------------------------------------------------------- fast paths

TEST(Jaguar2RadioFast, FastRetuneTakesTheFastPathOrTheFullSet) {
  RadioRig rig;
  auto& radio = rig.up({36, 0, CHANNEL_WIDTH_20, 0});
  rig.mark();
  radio.FastRetune(36, true);
  EXPECT_TRUE(rig.trace().empty()) << "the stored channel: nothing touched";

  rig.mark();
  radio.FastRetune(40, true);
  EXPECT_EQ(radio.GetSelectedChannel().channel, 40);
  // The full set logs a "channel set" line, so its absence, together with the new channel, shows
  // which path ran. The same check is used in the cases below.
  EXPECT_TRUE(rig.lines_with("Jaguar2: channel set").empty()) << "the fast path";

  // A band change is not the register path's: the full set.
  rig.mark();
  radio.FastRetune(6, true);
  EXPECT_EQ(radio.GetSelectedChannel().channel, 6);
  EXPECT_FALSE(rig.lines_with("Jaguar2: channel set ch=6").empty());

  // The firmware's path takes it; TX power is applied again only while a
  // setting is active.
  RadioRig fw;
  fw.config.tuning.fw_retune = 2;
  auto& by_fw = fw.up({36, 0, CHANNEL_WIDTH_20, 0});
  fw.mark();
  // The same change of band that the register path handed to the full set, from channel 36 to 6,
  // stays on the fast path here.
  by_fw.FastRetune(6, true);
  EXPECT_EQ(by_fw.GetSelectedChannel().channel, 6);
  EXPECT_TRUE(fw.lines_with("Jaguar2: channel set").empty());
  EXPECT_EQ(txagc_writes(fw), 0u);
  by_fw.SetTxPowerOffsetQdb(4);
  // Marked after the offset is set, so the power writes counted below are those of the retune
  // alone.
  fw.mark();
  by_fw.FastRetune(149, true);
  EXPECT_EQ(by_fw.GetSelectedChannel().channel, 149);
  EXPECT_TRUE(fw.lines_with("Jaguar2: channel set").empty());
  EXPECT_GT(txagc_writes(fw), 0u);

  // Not brought up: the fast path cannot run and the full set does.
  RadioRig cold;
  auto& fresh = cold.make();
  cold.mark();
  // The full set must still store the channel and log it, although the chip has not been brought
  // up.
  fresh.FastRetune(44, true);
  EXPECT_EQ(fresh.GetSelectedChannel().channel, 44);
  EXPECT_FALSE(cold.lines_with("Jaguar2: channel set ch=44").empty());
}

// 10 MHz is within reach of the fast path, 40 MHz is not. The caller need not know which: in both
// cases the stored width is the one asked for.
TEST(Jaguar2RadioFast, AWidthTheFastPathCannotTakeGoesTheFullWay) {
  RadioRig rig;
  auto& radio = rig.up({36, 0, CHANNEL_WIDTH_20, 0});
  rig.mark();
  radio.FastSetBandwidth(CHANNEL_WIDTH_10);
  EXPECT_EQ(radio.GetSelectedChannel().width, CHANNEL_WIDTH_10);
  EXPECT_TRUE(rig.logged("Jaguar2: fast_bw 10 MHz"));
  EXPECT_TRUE(rig.lines_with("Jaguar2: channel set").empty());

  rig.mark();
  radio.FastSetBandwidth(CHANNEL_WIDTH_40);
  const SelectedChannel ch = radio.GetSelectedChannel();
  // The fall-back must pass on the stored channel, as FastSetBandwidth was given nothing but a
  // width.
  EXPECT_EQ(ch.channel, 36);
  EXPECT_EQ(ch.width, CHANNEL_WIDTH_40);
  EXPECT_FALSE(rig.lines_with("Jaguar2: channel set ch=36 bw=1").empty()) << "SetMonitorChannel's full set";
}

}  // namespace
}  // namespace j2test
