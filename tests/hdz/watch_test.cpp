// The HDZero watch pipeline: bank unpacking, level readings, blocks on their
// way to the front end, shutdown, and the test transmitter's pictures.

#include <gtest/gtest.h>

#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hdz/watch.h"
#include "receiver/log.h"
#include "sim/air/frame_recorder.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"
#include "tests/hdz/watch_log.h"

namespace zk {
namespace {

namespace tx = sim::hdz_tx;

std::vector<uint8_t> words(std::vector<uint64_t> const& w, size_t extra_bytes = 0) {
  std::vector<uint8_t> bytes(8 * w.size() + extra_bytes, 0xEE);
  std::memcpy(bytes.data(), w.data(), 8 * w.size());
  return bytes;
}

uint64_t word(int ai, int aq, int bi, int bq, uint16_t junk = 0) {
  auto f = [](int v) { return static_cast<uint64_t>(v & 0xFFF); };
  return f(ai) | f(aq) << 12 | f(bi) << 24 | f(bq) << 36 | static_cast<uint64_t>(junk) << 48;
}

// Waits, without a clock, until the front end has taken every block.
void drain(HdzWatch& w) {
  for (;;) {
    {
      std::lock_guard lock(w.fe_queue.mutex);
      if (w.fe_queue.items.empty()) return;
    }
    std::this_thread::yield();
  }
}

struct Watch {
  explicit Watch(int antennas, int band = 0) {
    HdzWatch::Setup setup;
    setup.antennas = antennas;
    setup.band = band;
    watch = std::make_unique<HdzWatch>(setup, settings, [](Frame const&) {});
  }
  HdzWatch::Settings settings;
  std::unique_ptr<HdzWatch> watch;
};

TEST(WatchBank, UnpacksTwelveBitFields) {
  struct Case {
    int a_i, a_q, b_i, b_q;
    uint16_t junk;
    int16_t want[4];
  };
  const Case cases[] = {
      {0x800, 0x7FF, 0x001, 0xFFF, 0, {-32768, 32752, 16, -16}},
      {0x7FF, 0x800, 0x800, 0x7FF, 0xFFFF, {32752, -32768, -32768, 32752}},
      {0, 0, 0, 0, 0xABCD, {0, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    Watch w(1);
    w.watch->bank(words({word(c.a_i, c.a_q, c.b_i, c.b_q, c.junk)}, 5), 1.0);
    ASSERT_EQ(w.watch->iq_a.size(), 2u);
    EXPECT_EQ(w.watch->iq_a[0], c.want[0]);
    EXPECT_EQ(w.watch->iq_a[1], c.want[1]);
    // In combining mode the bank's B samples have moved on to the block.
    Watch one(0);
    one.watch->bank(words({word(c.a_i, c.a_q, c.b_i, c.b_q, c.junk)}), 1.0);
    EXPECT_TRUE(one.watch->iq_b.empty());
  }
}

// A bank of several pieces and a part of one: every word's fields land in
// their places, on A alone and on both paths (B six samples late there, and
// A as it came, the first block having no correction to take off).
TEST(WatchBank, UnpacksEveryWordOfALongBank) {
  const size_t n = 1234;
  std::vector<uint64_t> w(n);
  uint32_t state = 12345;
  auto field = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>(state >> 20);
  };
  for (auto& x : w) x = word(field(), field(), field(), field(), static_cast<uint16_t>(field()));
  auto count = [](uint64_t x, int at) {
    return static_cast<int16_t>(static_cast<uint16_t>(((x >> at) & 0xFFF) << 4));
  };
  for (int antennas : {0, 2}) {
    SCOPED_TRACE(antennas);
    Watch v(antennas);
    v.watch->bank(words(w), 1.0);
    ASSERT_EQ(v.watch->iq_a.size(), 2 * n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(v.watch->iq_a[2 * i], count(w[i], 0)) << i;
      ASSERT_EQ(v.watch->iq_a[2 * i + 1], count(w[i], 12)) << i;
      if (antennas != 2) continue;
      ASSERT_EQ(v.watch->iq_b[2 * i], i < 6 ? 0 : count(w[i - 6], 24)) << i;
      ASSERT_EQ(v.watch->iq_b[2 * i + 1], i < 6 ? 0 : count(w[i - 6], 36)) << i;
    }
  }
}

TEST(WatchBank, LevelReadingEvery4MillionSamples) {
  struct Case {
    int antennas;
    int a_i, a_q, b_i, b_q;
    double level, level_a, level_b;
  };
  const Case cases[] = {
      {0, 300, -400, 1000, 1000, 500, 500, 0},
      {1, 300, -400, 30, 40, 500, 500, 50},
      {1, 3, 4, -600, 800, 1000, 5, 1000},
  };
  for (auto const& c : cases) {
    Watch w(c.antennas);
    std::vector<uint64_t> bank(8192, word(c.a_i, c.a_q, c.b_i, c.b_q, 0x5A5A));
    const auto bytes = words(bank);
    for (int i = 1; i < 489; ++i) {
      ASSERT_FALSE(w.watch->bank(bytes, i).second) << i;
      drain(*w.watch);
    }
    const auto reading = w.watch->bank(bytes, 489);
    ASSERT_TRUE(reading.second);
    EXPECT_NEAR(reading.first, c.level, 1e-9);
    HdzWatch::Status s = w.watch->status();
    EXPECT_NEAR(s.level_a, c.level_a, 1e-9);
    EXPECT_NEAR(s.level_b, c.level_b, 1e-9);
    // The count starts again from 0, not from the excess.
    EXPECT_EQ(w.watch->level_count, 0u);
    EXPECT_FALSE(w.watch->bank(bytes, 490).second);
  }
}

TEST(WatchBank, BlockSizesAtTheOfdmRate) {
  struct Case {
    int band;
    size_t low, high;
  };
  for (auto const& c : {Case{0, 5529, 5530}, Case{1, 3481, 3482}}) {
    Watch w(0, c.band);
    std::vector<uint8_t> bank(65'536, 0);
    for (int i = 0; i < 6; ++i) {
      w.watch->bank(bank, 0);
      drain(*w.watch);
      // The front end has taken the block; it is back in the pool or in hand.
      for (;;) {
        std::lock_guard lock(w.watch->sample_pool.mutex);
        if (!w.watch->sample_pool.spares.empty()) break;
      }
      std::vector<std::complex<float>> a = w.watch->sample_pool.take();
      EXPECT_GE(a.size(), c.low);
      EXPECT_LE(a.size(), c.high);
    }
  }
}

// Combining: antenna B is resampled on its own thread to the length of A,
// and its raw samples come back for the next bank.
TEST(WatchBank, CombiningGivesBTheLengthOfA) {
  Watch w(1);
  std::vector<uint8_t> bank(65'536, 0x11);
  w.watch->bank(bank, 1.0);
  auto spares = [](auto& pool) {
    std::lock_guard lock(pool.mutex);
    return pool.spares.size();
  };
  while (spares(w.watch->sample_pool) < 2 || spares(w.watch->iq_pool) < 1) std::this_thread::yield();
  std::lock_guard lock(w.watch->sample_pool.mutex);
  auto const& kept = w.watch->sample_pool.spares;
  EXPECT_GE(kept[0].size(), 5529u);
  EXPECT_EQ(kept[0].size(), kept[1].size());
  std::lock_guard raw(w.watch->iq_pool.mutex);
  EXPECT_EQ(w.watch->iq_pool.spares[0].size(), 2u * 8192);
}

TEST(WatchBank, ShortAndOddBanksPassHarmlessly) {
  for (int antennas : {0, 1, 2}) {
    Watch w(antennas);
    for (size_t bytes : {0, 1, 7, 8, 65'535, 65'537, 15}) {
      std::vector<uint8_t> bank(bytes, 0xFF);
      const auto r = w.watch->bank(bank, 1.0);
      EXPECT_FALSE(r.second);
      EXPECT_EQ(w.watch->iq_a.size(), 2 * (bytes / 8));
    }
  }
}

TEST(WatchLifecycle, DestructorJoinsRightAfterConstruction) {
  for (int antennas : {0, 1, 2}) {
    Watch w(antennas);
    EXPECT_EQ(w.watch->threads.size(), antennas == 1 ? 4u : 3u);
    w.watch.reset();
  }
}

// A 720p60 transmitter at 30 dB into a watch, paced on the front end's
// queue. Returns the pictures the sink received.
struct TxRun {
  explicit TxRun(int antennas, bool low_latency, int mode = 0) : capture(config(mode), 5e6, impairments()) {
    settings.low_latency.store(low_latency);
    HdzWatch::Setup setup;
    setup.shift_hz = 5e6;
    setup.antennas = antennas;
    watch = std::make_unique<HdzWatch>(setup, settings, recorder.sink());
  }
  static tx::Config config(int mode) {
    tx::Config c;
    c.mode = mode;
    c.keep_frames = 4;
    return c;
  }
  static tx::Impairments impairments() {
    tx::Impairments imp;
    imp.snr_db = 30;
    return imp;
  }
  void play(int banks) {
    std::vector<uint8_t> bank(65'536);
    for (int i = 0; i < banks; ++i) {
      capture.render_bank(bank.data());
      watch->bank(bank, 1.0 + i * 204.8e-6);
      for (;;) {
        std::lock_guard lock(watch->fe_queue.mutex);
        if (watch->fe_queue.items.size() < 32) break;
      }
    }
  }
  void settle() {
    auto empty = [](auto& q) {
      std::lock_guard lock(q.mutex);
      return q.items.empty();
    };
    while (!empty(watch->b_queue) || !empty(watch->fe_queue) || !empty(watch->eq_queue) ||
           !empty(watch->decode_queue)) {
      std::this_thread::yield();
    }
  }
  tx::Capture capture;
  HdzWatch::Settings settings;
  sim::FrameRecorder recorder;
  std::unique_ptr<HdzWatch> watch;
};

// Components of the last whole picture more than one level away from the
// test card as the transmitter coded it (no OSD is painted without a font).
size_t off_levels(sim::FrameRecorder const& recorder, tx::Capture& capture) {
  const sim::Picture p = recorder.last_picture();
  auto const& sent = capture.transmitter().frames();
  if (p.empty() || sent.empty() || !sent.back().picture) return SIZE_MAX;
  auto const& want = sent.back().picture->reference;
  if (want.width != p.width || want.height != p.height) return SIZE_MAX;
  size_t off = 0;
  for (size_t i = 0; i < p.rgba.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      off += std::abs(static_cast<int>((p.rgba[i] >> (8 * k)) & 0xFF) - static_cast<int>(want.rgb[3 * i + k])) > 1;
    }
  }
  return off;
}

TEST(WatchEndToEnd, TransmitterGivesPicturesAndStatus) {
  struct Case {
    int antennas;
    bool low_latency;
  };
  for (auto const& c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
    TxRun run(c.antennas, c.low_latency);
    run.play(1200);  // about a quarter of a second
    run.settle();
    // Let the front end publish its state at its next 0.1 s tick.
    HdzWatch::Status s = run.watch->status();
    for (int i = 0; i < 1000 && !s.fe.locked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      s = run.watch->status();
    }
    EXPECT_TRUE(s.fe.locked) << c.antennas;
    EXPECT_STREQ(s.fe.mode->name, "720p60");
    EXPECT_GT(s.fe.frames, 0u);
    ASSERT_NE(s.aspect, nullptr);
    EXPECT_STREQ(s.aspect, "16:9");
    EXPECT_GT(s.packets, 0u);
    EXPECT_EQ(s.bad, 0u);
    if (c.antennas == 0) {
      // The case is about time: 200 ms without a block release the front
      // end, and the next 0.1 s publication reads unlocked.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_FALSE(run.watch->status().fe.locked);
    }
    run.watch.reset();
    EXPECT_GT(run.recorder.pictures(), 0u) << c.antennas;
    const sim::Picture p = run.recorder.last_picture();
    ASSERT_EQ(p.width, 960);
    ASSERT_EQ(p.height, 720);
    EXPECT_EQ(off_levels(run.recorder, run.capture), 0u) << c.antennas;
  }
}

// Holding the decode queue's mutex stalls the equalizer at its next picture
// part; the front end goes on and the equalizer queue drops its oldest.
TEST(WatchStall, EqualizerQueueDropsAndStartsAfresh) {
  TxRun run(0, false);
  run.play(400);
  run.settle();
  {
    std::unique_lock hold(run.watch->decode_queue.mutex);
    std::vector<uint8_t> bank(65'536);
    for (int i = 0; i < 600; ++i) {
      run.capture.render_bank(bank.data());
      run.watch->bank(bank, 2.0 + i * 204.8e-6);
      for (;;) {
        std::lock_guard lock(run.watch->fe_queue.mutex);
        if (run.watch->fe_queue.items.size() < 32) break;
      }
    }
  }
  run.settle();
  EXPECT_GT(run.watch->status().eq_dropped, 0u);
  const uint64_t pictures = run.recorder.pictures();
  run.play(600);
  run.settle();
  run.watch.reset();
  EXPECT_GT(run.recorder.pictures(), pictures);
  // The picture after the hole is still the test card.
  EXPECT_EQ(off_levels(run.recorder, run.capture), 0u);
}

TEST(WatchBand, NarrowTransmitterTurnsTheProposedBand) {
  TxRun run(0, false, 5);  // 540p60, the narrow band
  ASSERT_EQ(hdz::kModes[5]->band, 1);
  std::vector<uint8_t> bank(65'536);
  int changed_at = 0;
  for (int i = 1; i <= 1300 && changed_at == 0; ++i) {
    run.capture.render_bank(bank.data());
    run.watch->bank(bank, i);
    if (run.watch->band.load() == 1) changed_at = i;
  }
  // Each check scores 131,072 samples (16 banks) and then rests for
  // 10,000,000 samples (1,221 banks); the second check confirms the first.
  EXPECT_EQ(changed_at, 16 + 1221 + 16);
  EXPECT_EQ(run.watch->setup.band, 0);
}

using watch_log::LogCapture;
using watch_log::stalls;

// The case is about time: a real pause between two banks.
TEST(WatchStall, PauseBetweenBanksIsReported) {
  LogCapture capture;
  TxRun run(0, false);
  run.play(4);
  run.settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  run.play(1);
  run.settle();
  run.watch.reset();
  const auto lines = stalls();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().line.find("queue 0 of 256"), std::string::npos) << lines.back().line;
}

// Holding the equalizer queue's mutex stalls the front-end thread at its
// next batch; blocks then pile up before it, and past 256 are dropped.
TEST(WatchStall, BacklogIsReportedOnceAndDropsAreCounted) {
  LogCapture capture;
  TxRun run(0, false);
  run.play(400);  // locked: every block now yields a batch
  run.settle();
  const size_t before = stalls().size();
  {
    std::unique_lock hold(run.watch->eq_queue.mutex);
    std::vector<uint8_t> bank(65'536);
    for (int i = 0; i < 400; ++i) {
      run.capture.render_bank(bank.data());
      run.watch->bank(bank, 2.0 + i * 204.8e-6);
    }
  }
  run.settle();
  const auto lines = stalls();
  ASSERT_GT(lines.size(), before);
  bool full = false;
  for (size_t i = before; i < lines.size(); ++i) full = full || lines[i].fill >= 128;
  EXPECT_TRUE(full);
  const uint64_t pictures = run.recorder.pictures();
  run.play(600);
  run.settle();
  EXPECT_GT(run.watch->status().fe_dropped, 0u);
  run.watch.reset();
  // The hole made the receiver start afresh; it locks again and goes on.
  EXPECT_GT(run.recorder.pictures(), pictures);
  EXPECT_EQ(off_levels(run.recorder, run.capture), 0u);
}

}  // namespace
}  // namespace zk
