// The RTL8822E calibrations inside the radio's bring-up, on an emulated
// RTL8812EU on the fake bus with the real USB transport: each in its
// stage, the power-tracking context from the efuse, and a register read
// that fails for good in the middle of a calibration, which the bring-up
// retries and which must leave the chip as a clean run does.

#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/libusb_transport.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar3/halrf_8822e_rig.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;
using A = Halrf8822eTestAccess;
using std::chrono::milliseconds;

// An RTL8812EU on the fake bus with the radio the driver core makes for it.
// Log lines and event records go to one stream, so that a line can be
// placed inside its bring-up stage.
struct Adapter {
  UsbRig rig;
  quarnell::DeviceConfig config;
  std::unique_ptr<IRadio> radio;

  explicit Adapter(quarnell::DeviceConfig c = {}) : config(std::move(c)) {
    sim::usb::DeviceSpec s;
    s.pid = 0xA81A;
    s.speed = 4;
    s.chip = {{"model", "rtl8822e"}};
    rig.add(s);
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(libusb_claim_interface(rig.handle, 0), 0);
    config.usb.lock_dir = rig.bus.folder();
    rig.log.logger->sink = quarnell::EventSink{rig.log.lines_file.file, 0, true};
    WiFiDriver driver(rig.log.logger);
    radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
  }
  ~Adapter() {
    radio.reset();
    if (rig.handle) libusb_release_interface(rig.handle, 0);
  }
  sim::chip::Rtl8822c* chip() { return rig.bus.chip_as<sim::chip::Rtl8822c>(rig.id); }
  RtlJaguar3Device& device() { return dynamic_cast<RtlJaguar3Device&>(*radio); }
  jaguar3::Halrf8822e& cal() {
    return dynamic_cast<jaguar3::Halrf8822e&>(*RtlJaguar3DeviceTestAccess::hal(device()).rfk);
  }
  // Messages and, as "@stage", the ends of the timed stages, in order.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const auto& line : rig.log.lines()) {
      if (!line.empty() && line[0] == '{') {
        const auto rec = testing_driver::parse(line);
        if (rec["ev"] == "init.timing") out.push_back("@" + rec["stage"].get<std::string>());
      } else if (line.size() > 13) {
        out.push_back(line.substr(13));
      }
    }
    return out;
  }
  std::vector<std::string> lines_with(const std::string& start) {
    std::vector<std::string> out;
    for (const auto& m : rig.log.messages())
      if (m.rfind(start, 0) == 0) out.push_back(m);
    return out;
  }
};

// Where an entry is in the sequence (its size when it is not there).
size_t at(const std::vector<std::string>& seq, const std::string& entry) {
  return size_t(std::find(seq.begin(), seq.end(), entry) - seq.begin());
}

// The RF gain entries (RF 0x3F written while RF 0xEE selected them) of a
// path, by RF 0x33.
std::map<uint32_t, uint32_t> gain_entries(sim::chip::Rtl8822c& chip, int path) {
  std::map<uint32_t, uint32_t> out;
  for (const auto& [key, value] : chip.rf_table(path)) {
    if (key.first == 0x10000) out[key.second] = value;
  }
  return out;
}

constexpr char kIqkDone[] = "Jaguar3(8822e): IQK done (times=1 fail_step=0x00)";
constexpr char kDackDone[] =
    "Jaguar3(8822e): DACK complete (retries=0, msbk_to=0/0, dadck_to=0/0, addck_to=0/0)";
constexpr char kCoex[] = "Jaguar3(8822e): coex WiFi-only init applied (antenna -> WL)";

TEST(Halrf8822eRadio, EachCalibrationInItsStage) {
  Adapter a;
  ASSERT_NE(a.radio, nullptr);
  a.radio->InitWrite({149, 0, CHANNEL_WIDTH_80, 0});
  const auto seq = a.sequence();
  ASSERT_LT(at(seq, "@j3init.total"), seq.size());

  // The context comes from the efuse cache, before anything is calibrated.
  auto& hal = RtlJaguar3DeviceTestAccess::hal(a.device());
  auto& e = a.cal();
  EXPECT_EQ(A::thermal_base(e)[0], hal.efuse_map[0xD0]);
  EXPECT_EQ(A::thermal_base(e)[1], hal.efuse_map[0xD1]);
  EXPECT_EQ(A::pwr_track_channel(e), 149);

  const size_t dack = at(seq, kDackDone);
  EXPECT_LT(at(seq, "@j3hal.rfk_init"), dack);
  EXPECT_LT(dack, at(seq, "@j3hal.dack"));

  const size_t iqk = at(seq, kIqkDone);
  ASSERT_LT(iqk + 1, seq.size());
  EXPECT_EQ(seq[iqk + 1], "Jaguar3(8822e): TXGAPK done (ch=149)");
  EXPECT_LT(at(seq, "@j3init.set_channel"), iqk);
  EXPECT_LT(iqk, at(seq, "@j3init.iqk"));

  const size_t coex = at(seq, kCoex);
  EXPECT_LT(at(seq, "@j3init.txpower_pre"), coex);
  EXPECT_LT(coex, at(seq, "@j3init.coex_wlan_only_init"));

  // The band of channel 149 is rewritten on both paths.
  for (int path : {0, 1}) {
    std::vector<uint32_t> indexes;
    for (const auto& [index, value] : gain_entries(*a.chip(), path)) indexes.push_back(index);
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < 11; ++k) want.push_back(0x300 + k);
    EXPECT_EQ(indexes, want) << "path " << path;
  }

  // Without the IQ calibration there is no TX gain calibration either.
  quarnell::DeviceConfig skip;
  skip.tuning.skip_iqk = true;
  Adapter b(skip);
  b.radio->InitWrite({149, 0, CHANNEL_WIDTH_80, 0});
  EXPECT_TRUE(b.lines_with("Jaguar3(8822e): IQK").empty());
  EXPECT_TRUE(b.lines_with("Jaguar3(8822e): TXGAPK").empty());
  EXPECT_EQ(b.lines_with("Jaguar3(8822e): DACK").size(), 1u);
}


// The chip's register accesses in the order the transport made them.
struct Op {
  bool read;
  uint16_t addr;
  uint16_t length;
};
std::vector<Op> register_ops(sim::usb::Bus& bus) {
  std::vector<Op> out;
  for (const auto& c : bus.calls()) {
    if (c.name != "libusb_submit_transfer" || c.type != LIBUSB_TRANSFER_TYPE_CONTROL) continue;
    out.push_back({(c.request_type & 0x80) != 0, c.value, c.length});
  }
  return out;
}

// Reads before the op at index i.
uint64_t reads_before(const std::vector<Op>& ops, size_t i) {
  uint64_t n = 0;
  for (size_t k = 0; k < i && k < ops.size(); ++k) n += ops[k].read;
  return n;
}

// What the IQ and TX gain calibrations save and put back, and the DAC
// calibration's 0x09B4, as the chip holds them.
struct Kept {
  std::vector<uint32_t> words;
  uint32_t coex38 = 0;
  std::array<uint32_t, 2> rf18{};
  bool operator==(const Kept&) const = default;
};
Kept kept(sim::chip::Rtl8822c& chip) {
  static constexpr uint16_t kWords[] = {0x0520, 0x001C, 0x00EC, 0x0070, 0x0820, 0x0824, 0x1C38,
                                        0x1C68, 0x1D60, 0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58,
                                        0x1D70, 0x1864, 0x4164, 0x186C, 0x416C, 0x1E70, 0x080C,
                                        0x1E7C, 0x18A4, 0x41A4, 0x1B00, 0x09B4};
  Kept k;
  for (uint16_t a : kWords) k.words.push_back(chip.peek(a, 4));
  k.coex38 = chip.coex(0x38);
  k.rf18 = {chip.rf(0, 0x18), chip.rf(1, 0x18)};
  return k;
}

// The clean bring-up: where its calibrations are, counted in reads from
// the start of InitWrite, and how it leaves the chip.
struct Clean {
  uint64_t iqk_backup = 0;  // reads before the IQ calibration's first backup read
  uint64_t iqk_end = 0;     // reads before the TX pause is released
  uint64_t dack_start = 0;  // reads before the first DACK pass's read of 0x09B4
  Kept after;
  std::map<uint32_t, uint32_t> gains_a, gains_b;
  std::chrono::nanoseconds took{};
};
const SelectedChannel kChannel{149, 0, CHANNEL_WIDTH_80, 0};

Clean clean_run() {
  Adapter a;
  a.rig.bus.log_calls(1'000'000);
  const auto start = a.rig.clock.now();
  a.radio->InitWrite(kChannel);
  Clean c;
  c.took = a.rig.clock.now() - start;
  const auto ops = register_ops(a.rig.bus);
  size_t backup = ops.size();
  for (size_t i = 0; i + 2 < ops.size(); ++i) {
    // The coexistence word read through the window, then the first two
    // words of the MAC/BB backup.
    if (!ops[i].read && ops[i].addr == 0x1700 && ops[i + 1].read && ops[i + 1].addr == 0x1708 &&
        ops[i + 2].read && ops[i + 2].addr == 0x0520 && i + 3 < ops.size() && ops[i + 3].read &&
        ops[i + 3].addr == 0x001C) {
      backup = i + 2;
      break;
    }
  }
  size_t release = ops.size();
  for (size_t i = backup; i < ops.size(); ++i) {
    // The HAL's 16-bit write after the calibration; the calibrations'
    // own TX pauses are 8-bit.
    if (!ops[i].read && ops[i].addr == 0x0522 && ops[i].length == 2) {
      release = i;
      break;
    }
  }
  size_t dack = ops.size();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].read && ops[i].addr == 0x09B4) {
      dack = i;
      break;
    }
  }
  EXPECT_LT(release, ops.size());
  EXPECT_LT(dack, backup);
  c.iqk_backup = reads_before(ops, backup);
  c.iqk_end = reads_before(ops, release);
  c.dack_start = reads_before(ops, dack);
  c.after = kept(*a.chip());
  c.gains_a = gain_entries(*a.chip(), 0);
  c.gains_b = gain_entries(*a.chip(), 1);
  return c;
}

// Reads from the n-th on fail, count in a row. Inside the bring-up's write
// batch a read that fails for good costs six: the pipelined try, then the
// transport's five.
void fail_reads(Adapter& a, uint64_t n, uint64_t count) {
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.from = n;
  f.count = count;
  f.result = LIBUSB_ERROR_IO;
  a.chip()->add_fault(f);
}

TEST(Halrf8822eRadio, AReadThatFailsForGoodIsRetriedFromACleanChip) {
  const Clean clean = clean_run();
  ASSERT_GT(clean.iqk_end, clean.iqk_backup + 1000);
  // Across the IQ calibration, the gain-table read and the gap measurement.
  const uint64_t span = clean.iqk_end - clean.iqk_backup;
  for (uint64_t k = 1; k <= span; k += (k < 30 || k + 30 > span) ? 7 : span / 50) {
    Adapter a;
    fail_reads(a, clean.iqk_backup + k, 6);
    const auto start = a.rig.clock.now();
    ASSERT_NO_THROW(a.radio->InitWrite(kChannel)) << "read " << k;
    EXPECT_EQ(a.lines_with("Jaguar3 IQK:"),
              std::vector<std::string>{"Jaguar3 IQK: USB read glitch (rtw_read) — retry 1/2"})
        << "read " << k;
    EXPECT_EQ(a.lines_with("Jaguar3(8822e): IQK done").back(), kIqkDone) << "read " << k;
    EXPECT_EQ(a.lines_with("Jaguar3(8822e): TXGAPK done").size(), 1u) << "read " << k;
    EXPECT_GE(a.rig.clock.now() - start, clean.took + milliseconds(200)) << "read " << k;
    EXPECT_TRUE(kept(*a.chip()) == clean.after) << "read " << k;
    EXPECT_EQ(gain_entries(*a.chip(), 0), clean.gains_a) << "read " << k;
    EXPECT_EQ(gain_entries(*a.chip(), 1), clean.gains_b) << "read " << k;
    if (HasFailure()) return;
  }
}

TEST(Halrf8822eRadio, AFailedReadInADackPassIsRetried) {
  const Clean clean = clean_run();
  for (uint64_t k : {1, 2, 30, 120, 250}) {
    Adapter a;
    fail_reads(a, clean.dack_start + k, 6);
    ASSERT_NO_THROW(a.radio->InitWrite(kChannel)) << "read " << k;
    EXPECT_EQ(a.lines_with("Jaguar3 DACK:"),
              std::vector<std::string>{"Jaguar3 DACK: USB read glitch (rtw_read) — retry 1/2"})
        << "read " << k;
    EXPECT_EQ(a.lines_with("Jaguar3(8822e): DACK complete"), std::vector<std::string>{kDackDone})
        << "read " << k;
    EXPECT_EQ(a.chip()->peek(0x09B4, 4), clean.after.words.back()) << "read " << k;
  }
}

TEST(Halrf8822eRadio, ThreeFailuresEndTheBringUp) {
  const Clean clean = clean_run();
  Adapter a;
  fail_reads(a, clean.iqk_backup + 40, 18);
  try {
    a.radio->InitWrite(kChannel);
    ADD_FAILURE() << "no exception";
  } catch (const quarnell::RegisterReadError& e) {
    EXPECT_STREQ(e.what(), "rtw_read");
  }
  EXPECT_EQ(a.lines_with("Jaguar3 IQK:"),
            (std::vector<std::string>{"Jaguar3 IQK: USB read glitch (rtw_read) — retry 1/2",
                                      "Jaguar3 IQK: USB read glitch (rtw_read) — retry 2/2"}));
}

}  // namespace
