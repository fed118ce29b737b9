// The RTL8822C calibrations inside the radio's bring-up on the fake bus:
// the DAC calibration in its HAL stage, the IQ calibration at 20 MHz
// before the channel widens, the coexistence set-up, and a register read
// that fails for good somewhere inside either calibration: the HAL's retry
// must leave the chip as a bring-up without the failure leaves it.

#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/libusb_transport.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;

constexpr const char* kIqkDone = "Jaguar3: IQK done (LOK fail A/B=0/0, TXK A/B=0/0, RXK A/B=0/0)";
constexpr const char* kDackDone = "Jaguar3: DACK (DAC calibration) complete";
constexpr const char* kCoexDone = "Jaguar3: coex WiFi-only init applied (antenna locked to WL)";

// The registers each calibration puts back: MAC/BB words, RF registers by
// path, and (the IQ calibration) coexistence word 0x38.
constexpr uint16_t kIqkWords[] = {0x0520, 0x001C, 0x0070, 0x0820, 0x0824, 0x1C38, 0x1C68, 0x1D60,
                                  0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58, 0x1D70, 0x1864, 0x4164,
                                  0x186C, 0x416C, 0x1E70, 0x080C, 0x1E7C, 0x18A4, 0x41A4};
constexpr uint8_t kIqkRf[] = {0x19, 0xDF, 0x9E};
constexpr uint16_t kDackWords[] = {0x180C, 0x1810, 0x410C, 0x4110, 0x1C3C, 0x1C24, 0x1D70, 0x09B4,
                                   0x1A00, 0x1A14, 0x1D58, 0x1C38, 0x1E24, 0x1E28, 0x1860, 0x4160};

struct Adapter {
  UsbRig rig;
  quarnell::DeviceConfig config;
  std::unique_ptr<IRadio> radio;

  Adapter() {
    sim::usb::DeviceSpec s;
    s.pid = 0xC812;
    s.speed = 4;
    s.chip = {{"model", "rtl8822c"}};
    rig.add(s);
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(libusb_claim_interface(rig.handle, 0), 0);
    config.usb.lock_dir = rig.bus.folder();
    WiFiDriver driver(rig.log.logger);
    radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
  }
  ~Adapter() {
    radio.reset();
    if (rig.handle) libusb_release_interface(rig.handle, 0);
  }
  sim::chip::Rtl8822c* chip() { return rig.bus.chip_as<sim::chip::Rtl8822c>(rig.id); }

  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& line : rig.log.events.lines()) {
      const auto rec = testing_driver::parse(line);
      if (rec["ev"] == "init.timing") out.push_back(rec["stage"]);
    }
    return out;
  }
  // Position of the first line that starts with text, or -1.
  long line_at(const std::string& text) {
    const auto lines = rig.log.messages();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(text, 0) == 0) return long(i);
    return -1;
  }
  int lines_with(const std::string& text) {
    int n = 0;
    for (const auto& l : rig.log.messages()) n += l.rfind(text, 0) == 0;
    return n;
  }

  // What the calibrations put back, as the chip holds it now.
  std::map<std::string, uint32_t> state() {
    std::map<std::string, uint32_t> s;
    auto name = [](const char* kind, unsigned a) {
      char text[24];
      std::snprintf(text, sizeof text, "%s0x%04x", kind, a);
      return std::string(text);
    };
    for (uint16_t a : kIqkWords) s[name("reg ", a)] = chip()->peek(a, 4);
    for (uint16_t a : kDackWords) s[name("reg ", a)] = chip()->peek(a, 4);
    for (int p = 0; p < 2; ++p) {
      for (uint8_t r : kIqkRf) s[name(p ? "rf B " : "rf A ", r)] = chip()->rf(p, r);
      s[name(p ? "rf B " : "rf A ", 0x8F)] = chip()->rf(p, 0x8F);
    }
    s["coex 0x38"] = chip()->coex(0x38);
    return s;
  }
};

TEST(Halrf8822cInTheRadio, TheBringUpCalibratesAtTwentyThenWidens) {
  Adapter a;
  a.radio->InitWrite({36, 0, CHANNEL_WIDTH_80, 0});

  // The DAC calibration is the HAL's stage after the calibration set-up.
  const auto stages = a.stages();
  const auto rfk_init = std::find(stages.begin(), stages.end(), "j3hal.rfk_init");
  ASSERT_NE(rfk_init, stages.end());
  ASSERT_NE(rfk_init + 1, stages.end());
  EXPECT_EQ(*(rfk_init + 1), "j3hal.dack");
  EXPECT_EQ(a.lines_with(kDackDone), 1);
  EXPECT_LT(a.line_at("Jaguar3: cal_init ("), a.line_at(kDackDone));
  EXPECT_LT(a.line_at(kDackDone), a.line_at("Jaguar3: bf_init"));

  // The IQ calibration runs at 20 MHz (TXK 0x418 on path A), all passing;
  // the channel widens to 80 MHz after it.
  EXPECT_EQ(a.lines_with("Jaguar3: IQK done"), 1);
  EXPECT_EQ(a.line_at("Jaguar3: IQK done"), a.line_at(kIqkDone));
  std::vector<uint32_t> txk_a;
  for (const auto& e : a.chip()->engine_events())
    if (e.kind == sim::chip::EngineEvent::Kind::one_shot && (e.word & 0xFF) == 0x19 && (e.word & 0xF00) >= 0x400 &&
        (e.word & 0xF00) <= 0x600)
      txk_a.push_back(e.word & ~1u);
  EXPECT_EQ(txk_a, std::vector<uint32_t>{0x418});
  EXPECT_LT(a.line_at("Jaguar3: central ch 36 / 20 MHz set"), a.line_at(kIqkDone));
  EXPECT_LT(a.line_at(kIqkDone), a.line_at("Jaguar3: central ch 42 / 80 MHz set"));
  EXPECT_EQ(a.chip()->peek(0x0522, 1), 0u) << "TX released after the calibration";

  // The coexistence set-up follows the first TX power step.
  const auto pre = std::find(stages.begin(), stages.end(), "j3init.txpower_pre");
  ASSERT_NE(pre, stages.end());
  ASSERT_NE(pre + 1, stages.end());
  EXPECT_EQ(*(pre + 1), "j3init.coex_wlan_only_init");
  EXPECT_EQ(a.lines_with(kCoexDone), 1);
  EXPECT_LT(a.line_at(kIqkDone), a.line_at(kCoexDone));
}

// Where the reads of a clean bring-up fall: the ordinal (from 1, counted
// from the start of InitWrite) of every read, by control transfer.
struct ReadMap {
  std::vector<sim::usb::Call> calls;  // the vendor control transfers
  std::vector<uint64_t> ordinal;      // of each call; 0 for writes
  std::map<std::string, uint32_t> end_state;

  static bool is_read(const sim::usb::Call& c) { return (c.request_type & 0x80) != 0; }
  // Index of the first call from `from` on that reads these addresses in a
  // row.
  size_t find_reads(const std::vector<uint16_t>& addrs, size_t from = 0) const {
    for (size_t i = from; i + addrs.size() <= calls.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < addrs.size() && match; ++k)
        match = is_read(calls[i + k]) && calls[i + k].value == addrs[k];
      if (match) return i;
    }
    return calls.size();
  }
};

ReadMap clean_bring_up() {
  ReadMap m;
  Adapter a;
  a.rig.bus.log_calls();
  a.radio->InitWrite({36, 0, CHANNEL_WIDTH_80, 0});
  m.calls = a.rig.controls();
  uint64_t reads = 0;
  for (const auto& c : m.calls) m.ordinal.push_back(ReadMap::is_read(c) ? ++reads : 0);
  m.end_state = a.state();
  return m;
}

// A bring-up whose n-th read fails `count` times (0: for good).
struct Glitched {
  Adapter a;
  std::string thrown;
  Glitched(uint64_t n, uint64_t count) {
    a.rig.bus.log_calls();
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.from = n;
    f.count = count;
    f.result = -1;
    a.chip()->add_fault(f);
    try {
      a.radio->InitWrite({36, 0, CHANNEL_WIDTH_80, 0});
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  }
  // Seconds of clock between the last failed transfer and the next one.
  double pause_after_failure() {
    const auto calls = a.rig.controls();
    for (size_t i = calls.size(); i-- > 1;) {
      if (calls[i - 1].result < 0 && calls[i].result >= 0) return calls[i].at_s - calls[i - 1].at_s;
    }
    return -1;
  }
};

// The transport gives up on a read after five tries; inside the bring-up's
// pipelined batch a read is sent once more before them.
constexpr uint64_t kGiveUp = 6;

TEST(Halrf8822cInTheRadio, AReadThatFailsInTheIqCalibrationIsRetriedFromTheChipsOwnValues) {
  const ReadMap clean = clean_bring_up();
  const size_t backup = clean.find_reads({0x0520, 0x001C, 0x0070, 0x0820, 0x0824});
  ASSERT_LT(backup, clean.calls.size());
  // The run ends where the HAL releases TX: the second write of 0x0522
  // after the backup (the first pauses TX for the run).
  size_t end = clean.calls.size();
  for (size_t i = backup, seen = 0; i < clean.calls.size(); ++i) {
    if (!ReadMap::is_read(clean.calls[i]) && clean.calls[i].value == 0x0522 && ++seen == 2) {
      end = i;
      break;
    }
  }
  ASSERT_LT(end, clean.calls.size());
  // The reads after the 24 MAC/BB and 6 RF backup reads, and those inside
  // a one-shot's WL grant: a coexistence write command that follows a read
  // command grants, one on its own gives the saved word back.
  std::vector<uint64_t> run, in_grant;
  bool granted = false, data_written = false, after_read_command = false;
  for (size_t i = backup + 30; i < end; ++i) {
    const auto& c = clean.calls[i];
    if (ReadMap::is_read(c)) {
      run.push_back(clean.ordinal[i]);
      if (granted) in_grant.push_back(clean.ordinal[i]);
    } else if (c.value == 0x1704) {
      data_written = true;
    } else if (c.value == 0x1700) {
      if (data_written) granted = after_read_command;
      after_read_command = !data_written;
      data_written = false;
    }
  }
  ASSERT_GT(run.size(), 100u);
  ASSERT_GT(in_grant.size(), 20u);
  std::vector<uint64_t> picks;
  for (size_t i = 0; i < run.size(); i += run.size() / 12) picks.push_back(run[i]);
  for (size_t i = 0; i < in_grant.size(); i += in_grant.size() / 6) picks.push_back(in_grant[i]);
  picks.push_back(run.back());

  for (uint64_t n : picks) {
    SCOPED_TRACE(n);
    Glitched g(n, kGiveUp);
    EXPECT_EQ(g.thrown, "");
    EXPECT_EQ(g.a.lines_with("Jaguar3 IQK: USB read glitch (rtw_read) — retry 1/2"), 1);
    EXPECT_EQ(g.a.lines_with("Jaguar3 IQK: USB read glitch"), 1);
    EXPECT_NEAR(g.pause_after_failure(), 0.2, 1e-6) << "the retry 200 ms after the failure";
    EXPECT_EQ(g.a.lines_with(kIqkDone), 1) << "a second run, all passing";
    EXPECT_EQ(g.a.state(), clean.end_state);
    if (testing::Test::HasFailure()) break;
  }

  // Failing for good: the third failure leaves the bring-up.
  Glitched g(run[run.size() / 2], 0);
  EXPECT_EQ(g.thrown, "rtw_read");
  EXPECT_EQ(g.a.lines_with("Jaguar3 IQK: USB read glitch (rtw_read) — retry 1/2"), 1);
  EXPECT_EQ(g.a.lines_with("Jaguar3 IQK: USB read glitch (rtw_read) — retry 2/2"), 1);
  EXPECT_EQ(g.a.lines_with("Jaguar3: IQK done"), 0);
}

TEST(Halrf8822cInTheRadio, AReadThatFailsInTheDacCalibrationIsRetriedFromTheChipsOwnValues) {
  const ReadMap clean = clean_bring_up();
  const size_t backup = clean.find_reads({0x180C, 0x1810, 0x410C, 0x4110, 0x1C3C, 0x1C24});
  ASSERT_LT(backup, clean.calls.size());
  // The run ends with RF 0x8F of path B put back through its window.
  const size_t iqk = clean.find_reads({0x0520, 0x001C, 0x0070, 0x0820, 0x0824});
  size_t end = backup;
  for (size_t i = backup; i < iqk && i < clean.calls.size(); ++i)
    if (!ReadMap::is_read(clean.calls[i]) && clean.calls[i].value == 0x4C00 + 4 * 0x8F) end = i;
  std::vector<uint64_t> run;
  for (size_t i = backup + 18; i < end; ++i)
    if (ReadMap::is_read(clean.calls[i])) run.push_back(clean.ordinal[i]);
  ASSERT_GT(run.size(), 100u);
  std::vector<uint64_t> picks;
  for (size_t i = 0; i < run.size(); i += run.size() / 12) picks.push_back(run[i]);
  picks.push_back(run.back());

  for (uint64_t n : picks) {
    SCOPED_TRACE(n);
    Glitched g(n, kGiveUp);
    EXPECT_EQ(g.thrown, "");
    EXPECT_EQ(g.a.lines_with("Jaguar3 DACK: USB read glitch (rtw_read) — retry 1/2"), 1);
    EXPECT_EQ(g.a.lines_with("Jaguar3 DACK: USB read glitch"), 1);
    EXPECT_NEAR(g.pause_after_failure(), 0.2, 1e-6) << "the retry 200 ms after the failure";
    EXPECT_EQ(g.a.lines_with(kDackDone), 1);
    EXPECT_EQ(g.a.state(), clean.end_state);
    if (testing::Test::HasFailure()) break;
  }

  Glitched g(run[run.size() / 2], 0);
  EXPECT_EQ(g.thrown, "rtw_read");
  EXPECT_EQ(g.a.lines_with("Jaguar3 DACK: USB read glitch (rtw_read) — retry 2/2"), 1);
  EXPECT_EQ(g.a.lines_with(kDackDone), 0);
}

}  // namespace
