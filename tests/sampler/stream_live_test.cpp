// The bank stream on the emulated chip's own stream model: live captures
// of the synthetic air, the chip's state text, and the chip's faults
// ending as the scripted ones do.
#include "tests/sampler/stream_fixture.h"

#include "sampler/chip_images.h"
#include "sim/air/scene.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <thread>

namespace wsdr::test {
namespace {

using K = sim::chip::StreamFault::Kind;

class LiveTest : public StreamTest {
 protected:
  void scene(char const* json) { chip->set_scene(sim::Scene::parse(nlohmann::json::parse(json))); }
};

// The 12-bit I and Q of one path of a bank word, as a complex sample.
std::complex<double> sample(uint8_t const* bank, int i, int path) {
  uint64_t w = 0;
  std::memcpy(&w, bank + 8 * i, 8);
  auto s12 = [](uint64_t v) { return double(int32_t(uint32_t(v & 0xFFF) << 20) >> 20); };
  const int shift = 24 * path;
  return {s12(w >> shift), s12(w >> (shift + 12))};
}

// The frequency, on a 0.25 MHz grid within +-19 MHz, where the path's
// power peaks.
double peak_mhz(uint8_t const* bank, int path, double fs) {
  double best = -1, at = 0;
  for (int k = -76; k <= 76; ++k) {
    const double f = 0.25e6 * k;
    std::complex<double> acc = 0;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / fs);
    std::complex<double> rot = 1;
    for (int i = 0; i < 8192; ++i) {
      acc += sample(bank, i, path) * rot;
      rot *= step;
    }
    if (std::norm(acc) > best) {
      best = std::norm(acc);
      at = f / 1e6;
    }
  }
  return at;
}

TEST_F(LiveTest, TheChipStateTextNamesTheImagesWordsAndTheRegisters) {
  open();
  Cpu8822b cpu(reg());
  cpu.load(stream8822b_bin, 512);
  const std::string state = chip_state(reg(), cpu);
  unsigned v[12];
  int end = 0;
  const int got = std::sscanf(state.c_str(),
                              "; magic %8x seq %u state %u t_arm %u now %u r294 %8x r7c0 %8x r288 %8x r284 %8x r280 %8x "
                              "r10c %8x r290 %8x%n",
                              &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &end);
  EXPECT_EQ(got, 12) << state;
  EXPECT_EQ(size_t(end), state.size()) << state;
  for (char const* hex8 : {"magic ", "r294 ", "r7c0 ", "r288 ", "r284 ", "r280 ", "r10c ", "r290 "}) {
    const size_t at = state.find(hex8) + std::strlen(hex8);
    const size_t token_end = std::min(state.size(), state.find(' ', at));
    EXPECT_EQ(token_end - at, 8u) << hex8;
    EXPECT_EQ(state.substr(at, token_end - at).find_first_not_of("0123456789abcdef"), std::string::npos) << hex8;
  }
  EXPECT_LE(state.size(), 319u);
  bus.unplug(id);
  EXPECT_EQ(chip_state(reg(), cpu), "; state unreadable: read 0x00000568 failed: LIBUSB_ERROR_NO_DEVICE");
}

TEST_F(LiveTest, TonesPeakWhereTheyAreOnTheirOwnPath) {
  struct Case {
    const char* scene;
    int path;
    double mhz;
  };
  const Case cases[] = {
      {R"({"seed": 3, "noise_db": -60, "paths": {"b_on": false},
           "emitters": [{"type": "cw", "mhz": 5181.25, "level_db": -45}]})",
       0, 1.25},
      {R"({"seed": 4, "noise_db": -60, "paths": {"a_on": false},
           "emitters": [{"type": "cw", "mhz": 5177, "level_db": -45}]})",
       1, -3.0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.mhz);
    open();  // tuned to channel 36: 5180 MHz
    scene(c.scene);
    std::vector<std::vector<uint8_t>> banks;
    StreamCfg cfg = worker_cfg();
    cfg.on_drop = nullptr;
    Stream8822b stream(*session, cfg);
    StreamResult r;
    stream.run(
        [&](uint8_t const* b, BankInfo const&) {
          banks.emplace_back(b, b + 65536);
          return banks.size() < 4;
        },
        nullptr, r);
    ASSERT_EQ(banks.size(), 4u);
    const uint8_t* last = banks.back().data();
    EXPECT_DOUBLE_EQ(peak_mhz(last, c.path, 40e6), c.mhz);
    // The other path hears only noise: nothing stands out where the tone is.
    const double other = peak_mhz(last, 1 - c.path, 40e6);
    EXPECT_NE(other, c.mhz);
    session.reset();
  }
}

TEST_F(LiveTest, TheChipsFaultsEndAsTheScriptedOnesDo) {
  struct Row {
    const char* name;
    sim::chip::StreamFault fault;
    std::string counters;
    std::string lines;
    std::string error;
  };
  auto f = [](K kind, uint64_t bank, int part, int64_t value, bool cleared = true) {
    sim::chip::StreamFault x;
    x.kind = kind;
    x.bank = bank;
    x.part = part;
    x.value = value;
    x.cleared_by_pulse = cleared;
    return x;
  };
  const Row rows[] = {
      {"head twice", f(K::head_twice, 10, 1, 4096),
       "banks=15 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=1 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       "stream: bank 10 part 1: the packet came with its first 4096 bytes twice, put back together (1 such this "
       "run)\n",
       ""},
      {"cut short", f(K::cut_part, 10, 1, 0),
       "banks=15 strays=0 start_drops=0 drops=1 no_time=0 restarts=0 put_back=0 cut_short=1 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       "stream: bank 10 part 1 cut short, dropped (1 this run)\n", ""},
      {"skip", f(K::seq_jump, 10, 0, 3),
       "banks=15 strays=0 start_drops=0 drops=3 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=3 pulses=0 "
       "stale=0 pattern_bad=0",
       "stream: bank 13: the chip skipped 3 bank(s) it was too late for (3 this run)\n", ""},
      {"pulse", f(K::pulses, 5, 0, 1),
       "banks=15 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=1 "
       "stale=0 pattern_bad=0",
       "stream: bank 5: the chip pulsed its RX DMA to free a stuck packet (1 this run, 0 packets put back "
       "together), the bank ended 213 us after due\n",
       ""},
      {"wedge", f(K::wedge, 10, 0, 0, false),
       "banks=10 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       "", "C2H wedged (bank 10 part 0); magic …"},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    chip->add_fault(row.fault);
    const Outcome o = run(worker_cfg(), {}, 15, false);
    EXPECT_EQ(o.counters(), row.counters);
    EXPECT_TRUE(matches(row.lines, o.lines)) << o.lines;
    EXPECT_TRUE(matches(row.error, o.error)) << o.error;
    EXPECT_EQ(o.r.c2h_wedged, std::string(row.name) == "wedge");
    session.reset();
  }
}


// A worker held up in its bank callback longer than the chip holds a frame
// with nothing posted: the chip's receive path wedges with the rest of a
// bank in its FIFO. The worker reads on what its transfers hold, and a
// retune stops the run while it waits, so the run ends normally. The next
// run meets the wedge at its first packet and pulses it away; the run after
// that drains the old bank's frames and starts clean. Old frames never pass
// for a run's first bank.
TEST_F(LiveTest, APathWedgedWhileTheWorkerWasHeldUpIsPulsedByTheNextRunNotTakenForItsFirstBank) {
  open(4, {{"model", "rtl8822b"}, {"pacing", {{"mode", "realtime"}, {"render_ahead", false}}}});
  StreamCfg cfg = worker_cfg();
  cfg.test_pattern = true;
  cfg.transfers = 256;
  std::atomic<bool> stop[3] = {false, false, false};  // one a run: a late retune hits no other
  Outcome runs[3];
  auto one_run = [&](int n) {
    Outcome& o = runs[n];
    Stream8822b stream(*session, cfg);
    BankFn on_bank = [&](uint8_t const*, BankInfo const& info) {
      o.banks.push_back(info);
      if (n == 0 && o.banks.size() == 1) clock.advance(std::chrono::milliseconds(150));
      return n == 0 || o.banks.size() < 5;
    };
    zk::test::StderrCapture err;
    try {
      stream.run(on_bank, &stop[n], o.r);
    } catch (std::exception const& e) {
      o.error = e.what();
    }
    o.lines = err.text();
  };
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int n = 0; n < 3; ++n) one_run(n);
    done = true;
  });
  // The clock moves on by 1 ms whenever the worker sleeps on it; the
  // retune comes once the first run has seen the wedge. A generous bound
  // in real time turns a run that never ends into a failure, not a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done) {
    if (chip->stream().wedged) stop[0] = true;
    if (std::chrono::steady_clock::now() > limit) {
      for (auto& s : stop) s = true;
    }
    if (clock.sleepers() > 0) {
      clock.advance(std::chrono::milliseconds(1));
    } else {
      std::this_thread::yield();
    }
  }
  worker.join();
  EXPECT_EQ(runs[0].error, "");
  EXPECT_FALSE(runs[0].r.c2h_wedged) << "the stop came first";
  EXPECT_TRUE(matches("C2H wedged (bank 0 part 0); magic …", runs[1].error)) << runs[1].error;
  EXPECT_TRUE(runs[1].r.c2h_wedged);
  EXPECT_EQ(runs[1].lines, "") << "no old bank taken for a short first one";
  EXPECT_EQ(runs[2].error, "");
  EXPECT_EQ(runs[2].seqs(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(runs[2].counters(),
            "banks=5 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 "
            "pulses=0 stale=0 pattern_bad=0");
  EXPECT_EQ(runs[2].lines, "");
}

}  // namespace
}  // namespace wsdr::test
