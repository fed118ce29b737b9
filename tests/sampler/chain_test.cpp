// The whole road below the controller: the Receiver opens the emulated
// RTL8812BU through the real session and driver (full bring-up), streams
// banks from the chip's air, retunes through the driver, loses the
// adapter, re-opens it after faults, and runs on a USB 2 link.

#include "driver/logger.h"
#include "receiver/bank_word.h"
#include "sampler/receiver.h"
#include "tests/sampler/receiver_fixture.h"
#include "tests/sampler/stream_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace wsdr::test {
namespace {

// Power spectrum of one bank's path: an 8192-point FFT, bin k at k * fs / 8192
// (upper half negative).
std::vector<double> spectrum(std::vector<uint8_t> const& bank, zk::bank_word::Path path) {
  // The transform below halves its blocks down to single points, so n has to be a power of two.
  constexpr size_t n = 8192;
  std::vector<std::complex<float>> x(n);
  zk::bank_word::unpack(bank.data(), n, path, x.data());
  std::vector<std::complex<double>> a(x.begin(), x.end());
  // Puts the input in bit-reversed order. j counts along with i but carries from the top bit
  // downwards: with n = 8 it would run 4, 2, 6, 1 for i = 1 to 4. Swapping only when i < j moves
  // each pair once; without that test a second swap would undo the first.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins pairs of half-size transforms into blocks of len points, from 2 up to n. w is
  // the rotation between neighbouring bins, negative for a forward transform.
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> t(1, 0);
      for (size_t k = 0; k < len / 2; ++k) {
        // Both inputs are taken before either output is written, because the results replace them
        // in place.
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * t;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        t *= w;
      }
    }
  }
  std::vector<double> p(n);
  // std::norm is the squared magnitude, so these are powers and 10 * log10 of a ratio gives dB.
  // Nothing is scaled by n, so only values from this function compare with each other.
  for (size_t k = 0; k < n; ++k) p[k] = std::norm(a[k]);
  return p;
}

// The index of the strongest bin; on a tie, the lowest one.
size_t peak(std::vector<double> const& p) { return size_t(std::max_element(p.begin(), p.end()) - p.begin()); }

class ChainTest : public ReceiverTest {
 protected:
  FILE* log_file = std::tmpfile();

  // The logger goes in after the base has set up and before open_real(), so the bring-up lines
  // land in log_file.
  void SetUp() override {
    ReceiverTest::SetUp();
    log = std::make_shared<Logger>();
    log->log = log_file;
  }
  // The file closes last, because the logger holds the bare FILE* and the base's tear-down may
  // still write to it.
  void TearDown() override {
    ReceiverTest::TearDown();
    std::fclose(log_file);
  }

  // Returns everything logged since the test began, so callers compare counts before and after a
  // step. Reading on to the end of the file matters: it leaves the position there, and C allows
  // the next write only after end of file or a seek.
  std::string log_text() {
    std::fflush(log_file);
    std::rewind(log_file);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, log_file)) > 0) out.append(chunk, n);
    return out;
  }
  static int count(std::string const& text, std::string const& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // speed is libusb's code: 4 is SuperSpeed (USB 3), 3 is high speed (USB 2).
  void open_real(int speed, RxSettings const& s) {
    add(speed);
    make(true);
    rx->open(0xB812, s, -1, "", -1);
  }
};

TEST_F(ChainTest, OpensThroughTheDriverAndStreamsEveryBank) {
  open_real(4, at(5769, 1));
  const std::string opened = log_text();
  for (char const* line : {"Creating RtlJaguar2Device (PID 0xb812, chip-id 0x0a)",
                           "RtlJaguar2Device: firmware booted (bw=1)",
                           "Jaguar2: ready for TX (monitor inject, ch=152)"}) {
    EXPECT_NE(opened.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(rx->info.chip, "RTL8822B");
  EXPECT_TRUE(rx->info.usb3);

  // Ten seconds of signal at 40 MS/s. The emulator renders them slower
  // than real time, several times slower on a loaded machine or under a
  // sanitizer: the safety net is wide, within the test's time-out.
  const size_t ten_seconds = size_t(10.0 * 40e6 / 8192.0);
  start();
  // 10 s * 40e6 / 8192 is 48828.125, cut to 48828 banks.
  ASSERT_TRUE(banks(ten_seconds, std::chrono::seconds(240)));
  const std::vector<Seen> got = snapshot();
  // Numbers running from 0 without a gap show that no bank was lost or given twice.
  for (size_t k = 0; k < ten_seconds; ++k) ASSERT_EQ(got[k].meta.seq, k);
  EXPECT_EQ(rx->status().faults, 0u);

  // A retune: one through the driver, then banks at the new centre.
  const int sets_before = count(log_text(), "Jaguar2: channel set ch=");
  rx->set(at(5800, 1));
  // Banks at the old centre may still arrive after set(), so this waits for the first one at the
  // new. 5.8e9 is a whole number a double holds exactly, so == is sound.
  ASSERT_TRUE(until([&] { return seen.back().meta.centre_hz == 5'800'000'000.0; }));
  rx->stop();
  EXPECT_EQ(count(log_text(), "Jaguar2: channel set ch=") - sets_before, 1);
  EXPECT_EQ(rx->status().state, RxState::closed);
}

TEST_F(ChainTest, ATonesShowsAtItsOffsetOnBothPathsAndGoesWithARetune) {
  const std::string scene = bus.folder() + "/scene.json";
  // The temporary stream closes at the end of the statement, so the scene is complete on disk
  // before open_real() adds the device.
  std::ofstream(scene) << R"({"noise_db": -60, "emitters": [{"type": "cw", "mhz": 5771.25, "level_db": -30}]})";
  ::setenv("SIM_SCENE", scene.c_str(), 1);
  open_real(4, at(5769, 1));
  // Under the fixture's mutex, which until() holds while it asks.
  std::vector<std::vector<uint8_t>> kept;
  rx->start([&](uint8_t const* b, size_t len, BankMeta const& m) {
    std::lock_guard lock(mutex);
    // Keeps the first four banks, then four more only once their centre is 5800 MHz; banks in
    // between are seen but not kept.
    if (kept.size() < 4 || (m.centre_hz == 5'800'000'000.0 && kept.size() < 8)) kept.emplace_back(b, b + len);
    seen.push_back({m, len, clock.now()});
    changed.notify_all();
  });
  // Four banks must be in hand before the retune, or the first half of kept could hold banks from
  // 5800 MHz.
  ASSERT_TRUE(banks(4));
  rx->set(at(5800, 1));
  ASSERT_TRUE(until([&] { return seen.back().meta.centre_hz == 5'800'000'000.0; }));
  ASSERT_TRUE(until([&] { return kept.size() >= 8; }));
  // The loops below read kept without the mutex, so the stream has to stop first.
  rx->stop();
  ::unsetenv("SIM_SCENE");
  // +1.25 MHz at 40 MS/s: bin 256.
  double tone = 0;
  for (size_t i = 0; i < 4; ++i) {
    for (auto path : {zk::bank_word::Path::A, zk::bank_word::Path::B}) {
      const std::vector<double> p = spectrum(kept[i], path);
      const size_t k = peak(p);
      // 1.25 MHz / 40 MHz * 8192 = 256. With the tone at 5771.25 MHz that puts the centre at 5770,
      // not at the 5769 given to at(). The cast to int lets the difference go negative.
      EXPECT_LE(std::abs(int(k) - 256), 1) << "bank " << i << " path " << int(path);
      tone = std::max(tone, p[k]);
    }
  }
  for (size_t i = 4; i < 8; ++i) {
    for (auto path : {zk::bank_word::Path::A, zk::bank_word::Path::B}) {
      const std::vector<double> p = spectrum(kept[i], path);
      // From 5800 MHz the tone lies 28.75 MHz down, outside the 20 MHz each side of the centre
      // that 40 MS/s covers. Even the strongest bin must be 40 dB below the tone seen before.
      EXPECT_LE(10 * std::log10(p[peak(p)] / tone), -40.0) << "bank " << i << " path " << int(path);
    }
  }
}

// A pulled adapter ends as lost, not as error, and without a re-open.
TEST_F(ChainTest, UnpluggedIsLost) {
  open_real(4, at(5769, 1));
  start();
  ASSERT_TRUE(banks(20));
  bus.unplug(id);
  ASSERT_TRUE(worker_ended());
  EXPECT_EQ(rx->status().state, RxState::lost);
  EXPECT_EQ(rx->status().error.rfind("adapter lost: ", 0), 0u) << rx->status().error;
}

TEST_F(ChainTest, FaultsReopenTwiceThroughTheBringUpThenGiveUp) {
  open_real(4, at(5769, 1));
  sim::chip::StreamFault f;
  f.kind = sim::chip::StreamFault::Kind::no_frames;
  f.start = 1;
  f.count = 1000;
  // The fault goes in after the open, so the first bring-up succeeds and only the stream suffers.
  // It covers enough to outlast both re-opens.
  chip()->add_fault(f);
  zk::test::StderrCapture err;
  start();
  ASSERT_TRUE(worker_ended());
  const RxStatus st = rx->status();
  EXPECT_EQ(st.state, RxState::error);
  EXPECT_EQ(st.error.rfind("stream keeps failing: ", 0), 0u) << st.error;
  EXPECT_EQ(st.reopens, 2u);
  EXPECT_EQ(st.faults, 5u);
  EXPECT_EQ(count(log_text(), "Jaguar2: ready for TX (monitor inject"), 3) << "the open and two re-opens";
}

TEST_F(ChainTest, ComingBackAtUsb2DuringAReopenIsAnError) {
  open_real(4, at(5769, 1));
  sim::chip::StreamFault f;
  f.kind = sim::chip::StreamFault::Kind::no_frames;
  f.start = 1;
  f.count = 1000;
  chip()->add_fault(f);
  // The open session was made at USB 3; the new speed is met only when the faults force a re-open.
  bus.change(id, [](nlohmann::json& d) { d["speed"] = 3; });
  zk::test::StderrCapture err;
  start();
  ASSERT_TRUE(worker_ended());
  const RxStatus st = rx->status();
  EXPECT_EQ(st.state, RxState::error);
  EXPECT_EQ(st.error, "re-open after stream faults failed: the adapter came back at USB 2");
}

TEST_F(ChainTest, AUsb2AdapterStreamsFiveMegasamples) {
  open_real(3, at(5769, 1));
  EXPECT_FALSE(rx->info.usb3);
  bus.log_calls();
  start();
  ASSERT_TRUE(banks(50));
  rx->stop();
  for (Seen const& b : snapshot()) EXPECT_EQ(b.meta.fs, 5e6);
  int posted = 0, most = 0;
  for (sim::usb::Call const& c : bus.calls()) {
    if (c.endpoint != 0x84) continue;
    // Any callback sets the count back to zero, so most is the longest run of submissions with no
    // callback between them: the 64 posted at the start.
    if (c.name == "callback") posted = 0;
    if (c.name == "libusb_submit_transfer") most = std::max(most, ++posted);
  }
  EXPECT_EQ(most, 64);
  EXPECT_EQ(count(log_text(), "Jaguar2: channel set ch="), 2) << "opened at 40 MHz, retuned to 20";
}

}  // namespace
}  // namespace wsdr::test
