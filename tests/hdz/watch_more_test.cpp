// The HDZero watch: antenna choice and the SNR estimate of the other
// antenna through `status()`, the stall warning's re-arming, and the test
// transmitter with two antenna paths and a full OSD grid end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hdz/watch.h"
#include "receiver/log.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"
#include "sim/air/hdz_tx_picture.h"
#include "tests/hdz/watch_log.h"

namespace zk {
namespace {

namespace tx = sim::hdz_tx;

std::string json_of(HdzWatch::Status const& s) {
  std::ostringstream out;
  s.json(out);
  return out.str();
}

bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// Stops the watch's threads the way its destructor does, so that the test
// owns the published state: nothing overwrites it at the next 0.1 s tick.
// The destructor later finds the threads joined.
void stop_threads(HdzWatch& w) {
  w.stop.store(true);
  auto wake = [](auto& queue) {
    { std::lock_guard lock(queue.mutex); }
    queue.not_empty.notify_all();
  };
  wake(w.b_queue);
  wake(w.fe_queue);
  wake(w.eq_queue);
  wake(w.decode_queue);
  for (auto& thread : w.threads) thread.join();
}

// Bank words of a tone on each path: whole cycles in every measuring window
// of the selector, so a path's power is its amplitude squared.
std::vector<uint8_t> tone_bank(double amp_a, double amp_b) {
  std::vector<uint8_t> bytes(65'536);
  auto f = [](double v) { return static_cast<uint64_t>(static_cast<int>(std::lround(v)) & 0xFFF); };
  for (size_t k = 0; k < 8192; ++k) {
    const double phase = 2 * M_PI * static_cast<double>(k % 16) / 16;
    const uint64_t w = f(amp_a * std::cos(phase)) | f(amp_a * std::sin(phase)) << 12 |
                       f(amp_b * std::cos(phase)) << 24 | f(amp_b * std::sin(phase)) << 36;
    std::memcpy(bytes.data() + 8 * k, &w, 8);
  }
  return bytes;
}

TEST(WatchAntennas, BetterOfTwoFollowsPower) {
  struct Case {
    double b_over_a_db;
    int active;
    uint64_t switches;
  };
  for (auto const& c : {Case{1.6, 1, 1}, Case{1.4, 0, 0}, Case{-3, 0, 0}}) {
    HdzWatch::Settings settings;
    HdzWatch::Setup setup;
    setup.antennas = 2;
    HdzWatch watch(setup, settings, [](Frame const&) {});
    EXPECT_EQ(watch.status().active, 0);
    const auto bank = tone_bank(500, 500 * std::pow(10.0, c.b_over_a_db / 20));
    for (int i = 0; i < 4; ++i) watch.bank(bank, 1.0 + i * 204.8e-6);
    const HdzWatch::Status s = watch.status();
    EXPECT_EQ(s.active, c.active) << c.b_over_a_db;
    EXPECT_EQ(s.switches, c.switches) << c.b_over_a_db;
    EXPECT_TRUE(has(json_of(s), "\"diversity\":\"best\",\"active\":" + std::to_string(c.active) + ","));
  }
}

// The front end runs one antenna in mode 2 and measures the SNR of the one
// in use; the other antenna's figure follows from the two levels.
TEST(WatchStatus, SnrOfTheOtherAntennaFromTheLevels) {
  struct Case {
    int antennas;
    int active;  // as the selector left it; -1 outside mode 2
    float snr;
    double level_a, level_b;
    const char* antennas_json;
    const char* best;
  };
  const Case cases[] = {
      {2, 1, 18, 100, 200, "\"antennas\":{\"diversity\":\"best\",\"active\":1,\"snr_a\":11.9794,\"snr_b\":18}",
       "antennas 2 (best: B), "},
      {2, 0, 18, 100, 200, "\"antennas\":{\"diversity\":\"best\",\"active\":0,\"snr_a\":18,\"snr_b\":24.0206}",
       "antennas 2 (best: A), "},
      // No estimate without an SNR, or without a level on both paths.
      {2, 1, 0, 100, 200, "\"antennas\":{\"diversity\":\"best\",\"active\":1,\"snr_a\":0,\"snr_b\":0}",
       "antennas 2 (best: B), "},
      {2, 1, 18, 0, 200, "\"antennas\":{\"diversity\":\"best\",\"active\":1,\"snr_a\":0,\"snr_b\":18}",
       "antennas 2 (best: B), "},
      // Outside mode 2 the front end's own figures stand.
      {0, -1, 18, 100, 0, "\"antennas\":{\"diversity\":\"off\",\"active\":0,\"snr_a\":18,\"snr_b\":0}", "antennas 1, "},
      {1, -1, 18, 100, 200, "\"antennas\":{\"diversity\":\"combine\",\"active\":0,\"snr_a\":18,\"snr_b\":0}",
       "antennas 2, "},
  };
  for (auto const& c : cases) {
    HdzWatch::Settings settings;
    HdzWatch::Setup setup;
    setup.antennas = c.antennas;
    HdzWatch watch(setup, settings, [](Frame const&) {});
    stop_threads(watch);
    if (c.active >= 0) watch.active.store(c.active);
    {
      std::lock_guard lock(watch.status_mutex);
      watch.fe_status = {true, 0, 0, -25, 10, 0, 0, {c.snr, 0}, c.antennas == 1 ? 2 : 1, &hdz::k720p60};
      watch.level_a = c.level_a;
      watch.level_b = c.level_b;
      watch.level = std::max(c.level_a, c.level_b);
    }
    const HdzWatch::Status s = watch.status();
    const std::string text = json_of(s);
    EXPECT_TRUE(has(text, c.antennas_json)) << text;
    EXPECT_TRUE(has(text, ",\"active\":" + std::to_string(c.active) + ",\"switches\":")) << text;
    EXPECT_EQ(s.log().rfind(c.best, 0), 0u) << s.log();
  }
}

using watch_log::LogCapture;
using watch_log::stalls;

template <typename Queue>
size_t fill_of(Queue& q) {
  std::lock_guard lock(q.mutex);
  return q.items.size();
}

template <typename Queue>
void wait_empty(Queue& q) {
  while (fill_of(q) != 0) std::this_thread::yield();
}

// A backlog is reported once when it reaches 128 blocks; the report is armed
// again only after the queue has drained below 32. Gaps of 20 ms or more
// are reported on their own, so a busy machine may add lines with such gaps;
// a line with a shorter gap is a backlog report.
TEST(WatchStall, BacklogReportRearmsOnlyAfterDraining) {
  LogCapture capture;
  tx::Config config;
  config.keep_frames = 2;
  tx::Impairments imp;
  imp.snr_db = 30;
  tx::Capture air(config, 5e6, imp);
  HdzWatch::Settings settings;
  HdzWatch::Setup setup;
  setup.shift_hz = 5e6;
  HdzWatch watch(setup, settings, [](Frame const&) {});
  // Rendered beforehand: a pause of 200 ms would release the front end.
  std::vector<std::vector<uint8_t>> banks(561, std::vector<uint8_t>(65'536));
  for (auto& b : banks) air.render_bank(b.data());
  double t = 1.0;
  auto feed = [&](std::vector<uint8_t> const& b) {
    watch.bank(b, t += 204.8e-6);
    while (fill_of(watch.fe_queue) >= 32) std::this_thread::yield();
  };
  for (int i = 0; i < 400; ++i) feed(banks[i]);  // locked: every block now yields a batch
  wait_empty(watch.fe_queue);
  ASSERT_TRUE(watch.fe_locked.load());
  const size_t before = stalls().size();

  // The front-end thread waits at its next batch while 140 banks arrive.
  {
    std::unique_lock hold(watch.eq_queue.mutex);
    for (int i = 400; i < 540; ++i) watch.bank(banks[i], t += 204.8e-6);
  }
  wait_empty(watch.fe_queue);
  auto lines = stalls();
  ASSERT_GT(lines.size(), before);
  size_t full = 0, short_gaps = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    full += lines[i].fill >= 128;
    short_gaps += lines[i].gap_ms < 20;
  }
  EXPECT_GE(full, 1u);
  EXPECT_LE(short_gaps, 1u) << "a backlog reported more than once while it drained";
  EXPECT_EQ(watch.fe_queue.dropped.load(), 0u);

  // Blocks on time, the queue below 32: armed again. 140 blocks land at
  // once right after the front end took one, so no gap comes with them.
  std::vector<HdzWatch::Block> pile(140);
  for (auto& block : pile) block.a.assign(5530, {});
  for (int i = 540; i < 560; ++i) feed(banks[i]);
  const size_t mark = stalls().size();
  watch.bank(banks[560], t += 204.8e-6);
  wait_empty(watch.fe_queue);
  {
    std::lock_guard lock(watch.fe_queue.mutex);
    for (auto& block : pile) watch.fe_queue.items.push_back(std::move(block));
  }
  watch.fe_queue.not_empty.notify_all();
  wait_empty(watch.fe_queue);
  lines = stalls();
  bool again = false;
  for (size_t i = mark; i < lines.size(); ++i) again = again || lines[i].fill >= 128;
  EXPECT_TRUE(again);
}

// ---------------------------------------------------------------------------
// End to end: a 720p60 transmitter with a 53 x 20 OSD into several watches.

constexpr int kWidth = 960;
constexpr int kHeight = 720;

uint16_t grid_glyph(int row, int col) { return static_cast<uint16_t>((row * 61 + col * 7) % 512); }

hdz::Osd full_grid() {
  hdz::Osd osd{};
  osd.cols = 53;
  osd.rows = 20;
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 53; ++c) osd.glyph[r][c] = grid_glyph(r, c);
  }
  return osd;
}

std::vector<uint32_t> sheet(uint32_t (*pixel)(size_t)) {
  std::vector<uint32_t> s(static_cast<size_t>(OsdPainter::kSheetWidth) * OsdPainter::kSheetHeight);
  for (size_t i = 0; i < s.size(); ++i) s[i] = pixel(i);
  return s;
}

// What every whole picture must show, and where the OSD may cover it.
struct Expected {
  std::vector<uint8_t> card;     // the coded test card, RGBA
  std::vector<uint8_t> painted;  // the card under the whole grid
  std::vector<uint8_t> cells;    // 1 where a glyph of the grid may paint

  explicit Expected(OsdPainter const& painter) {
    const tx::Picture source = tx::test_card(kWidth, kHeight);
    const tx::Picture ref = tx::encode_picture(tx::kModes[0], source).reference;
    card.assign(static_cast<size_t>(kWidth) * kHeight * 4, 255);
    for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
      for (int k = 0; k < 3; ++k) card[4 * i + k] = ref.rgb[3 * i + k];
    }
    painted = card;
    const hdz::Osd grid = full_grid();
    painter.draw(grid, painted.data(), kWidth, kHeight, 0, kHeight);

    OsdPainter solid;
    const auto opaque = sheet([](size_t) { return 0xFF010203u; });
    solid.set_font(opaque.data(), OsdPainter::kSheetWidth, OsdPainter::kSheetHeight);
    std::vector<uint8_t> marks(card.size(), 0);
    solid.draw(grid, marks.data(), kWidth, kHeight, 0, kHeight);
    cells.resize(static_cast<size_t>(kWidth) * kHeight);
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = marks[4 * i] != 0;
  }
};

// The sink: follows the parts of each picture and checks every whole one on
// the decode thread, as it arrives.
struct Checker {
  Expected const* want = nullptr;
  std::mutex mutex;
  bool assembling = false;
  bool glyph_picture = false;  // the grid was whole before this picture began
  int next_row = 0;
  uint64_t parts = 0, whole = 0, broken = 0, glyph_pictures = 0;
  uint64_t off = 0, glyph_off = 0;
  bool grid_seen = false;
  std::atomic<bool> grid_ready{false};

  void operator()(Frame const& f) {
    std::lock_guard lock(mutex);
    ++parts;
    if (f.width != kWidth || f.height != kHeight) {
      ++broken;
      assembling = false;
      return;
    }
    if (f.row_from == 0) {
      if (assembling && whole > 0) ++broken;
      assembling = true;
      next_row = 0;
      glyph_picture = grid_seen;
    } else if (!assembling || f.row_from != next_row) {
      if (assembling && whole > 0) ++broken;
      assembling = false;
      return;
    }
    grid_seen = grid_seen || grid_ready.load();
    auto const* got = reinterpret_cast<uint8_t const*>(f.rgba);
    for (int y = f.row_from; y < f.row_to; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const size_t i = static_cast<size_t>(y) * kWidth + x;
        for (int k = 0; k < 3; ++k) {
          const int g = got[4 * i + k];
          if (!want->cells[i]) off += std::abs(g - want->card[4 * i + k]) > 1;
          if (glyph_picture) glyph_off += std::abs(g - want->painted[4 * i + k]) > 1;
        }
      }
    }
    next_row = f.row_to;
    if (next_row == kHeight) {
      ++whole;
      glyph_pictures += glyph_picture;
      assembling = false;
    }
  }
};

struct Viewer {
  int antennas;
  bool low_latency;
  HdzWatch::Settings settings;
  Checker checker;
  std::unique_ptr<HdzWatch> watch;
  HdzWatch::Status mid, end, drops;
};

bool grid_arrived(HdzWatch& w) {
  const hdz::Osd want = full_grid();
  std::lock_guard lock(w.status_mutex);
  return w.osd.cols == 53 && w.osd.rows == 20 && std::memcmp(w.osd.glyph, want.glyph, sizeof want.glyph) == 0;
}

// Plays one capture into a watch per viewer, paced on the fill of the
// watch's queues. The capture is rendered beforehand: rendering is slower
// than the watch, and a pause of 200 ms between banks would release the
// front end. The grid is sent once, as a flight controller does after
// start-up, well after the receivers have found the data link; it is whole
// at the receivers some frames before the capture ends.
void play_to_viewers(tx::Impairments const& imp, std::vector<std::unique_ptr<Viewer>>& viewers) {
  constexpr int kGridAt = 256;  // the data link is found before bank 200
  constexpr int kBanks = 1600;  // the grid arrives by bank 1120
  std::vector<std::vector<uint8_t>> banks(kBanks, std::vector<uint8_t>(65'536));
  {
    tx::Config config;
    config.keep_frames = 2;
    config.aspect_code = 0x55;
    tx::Capture air(config, 5e6, imp);
    for (int i = 0; i < kBanks; ++i) {
      if (i == kGridAt) {
        for (int row = 0; row < 20; ++row) {
          tx::OsdRow r;
          r.kind = 3;
          r.row = row;
          for (int j = 0; j < 53; ++j) r.glyph.push_back(grid_glyph(row, j));
          air.transmitter().link().send_osd(r);
        }
      }
      air.render_bank(banks[i].data());
    }
  }
  const auto font = sheet([](size_t i) { return (i * 2654435761u) & 4 ? 0xFFF020C0u : 0u; });
  for (auto& v : viewers) {
    ASSERT_TRUE(v->settings.painter.set_font(font.data(), OsdPainter::kSheetWidth, OsdPainter::kSheetHeight));
  }
  const Expected want(viewers.front()->settings.painter);
  for (auto& v : viewers) {
    v->checker.want = &want;
    v->settings.low_latency.store(v->low_latency);
    HdzWatch::Setup setup;
    setup.shift_hz = 5e6;
    setup.antennas = v->antennas;
    Checker* checker = &v->checker;
    v->watch = std::make_unique<HdzWatch>(setup, v->settings, [checker](Frame const& f) { (*checker)(f); });
  }

  // One feeding thread per watch, as one dsp thread feeds one watch: a
  // watch then waits only for its own threads.
  auto feed = [&banks](Viewer& v) {
    HdzWatch& w = *v.watch;
    auto wait_below = [](auto& queue, size_t n) {
      while (fill_of(queue) >= n) std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    // Never faster than the signal's own time either: the status is
    // published every 100 ms, and a watch fed faster than that could finish
    // its frames between two publications, leaving nothing after the middle.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kBanks; ++i) {
      std::this_thread::sleep_until(began + std::chrono::microseconds(i * 2048 / 10));
      w.bank(banks[i], 1.0 + i * 204.8e-6);
      // Neither the front end's nor the equalizer's queue may drop: a lost
      // batch would lose packets of the grid, which is sent only once.
      wait_below(w.fe_queue, 32);
      wait_below(w.eq_queue, 32);
      if (i % 32 != 31) continue;
      const HdzWatch::Status s = w.status();
      if (v.mid.fe.frames == 0) v.mid = s;
      if (grid_arrived(w)) v.checker.grid_ready.store(true);
    }
    // While blocks still come: 200 ms after the last one the front end is
    // released and the published status reads unlocked.
    v.end = w.status();
    wait_below(w.b_queue, 1);
    wait_below(w.fe_queue, 1);
    wait_below(w.eq_queue, 1);
    wait_below(w.decode_queue, 1);
    v.drops = w.status();
  };
  std::vector<std::thread> feeders;
  for (auto& v : viewers) feeders.emplace_back(feed, std::ref(*v));
  for (auto& f : feeders) f.join();
  for (auto& v : viewers) v->watch.reset();
}

void expect_viewer(Viewer& v) {
  SCOPED_TRACE("antennas " + std::to_string(v.antennas) + (v.low_latency ? ", low latency" : ""));
  HdzWatch::Status const& s = v.end;
  EXPECT_TRUE(s.fe.locked);
  EXPECT_STREQ(s.fe.mode->name, "720p60");
  EXPECT_GT(s.fe.frames, v.mid.fe.frames);
  ASSERT_NE(s.aspect, nullptr);
  EXPECT_STREQ(s.aspect, "16:9");
  EXPECT_GT(s.packets, 0u);
  const std::string text = json_of(s);
  EXPECT_TRUE(has(text, "\"hdz\":{\"locked\":true,\"mode\":\"720p60\",\"decoded\":true,")) << text;
  EXPECT_TRUE(has(text, ",\"bad\":0,\"fc\":\"HDZT\",\"cols\":53,\"rows\":20}")) << text;
  // The picture rate is measured over whole seconds: once one has passed
  // with pictures, the video object shows the lock and the aspect.
  if (s.fps > 0) {
    EXPECT_TRUE(has(text, ",\"aspect\":\"16:9\"}")) << text;
  }

  HdzWatch::Status const& last = v.drops;
  std::lock_guard lock(v.checker.mutex);
  Checker const& c = v.checker;
  EXPECT_GE(c.whole, 4u);
  EXPECT_GE(c.glyph_pictures, 2u) << "frames " << s.fe.frames << ", since the middle " << s.fe.frames - v.mid.fe.frames
                                  << ", pictures " << c.whole << ", parts " << c.parts << ", dropped parts "
                                  << last.decode_dropped << ", grid "
                                  << v.checker.grid_ready.load();
  EXPECT_EQ(c.off, 0u) << "components off the test card outside the OSD cells";
  EXPECT_EQ(c.glyph_off, 0u) << "components off the painted test card";
  EXPECT_EQ(last.fe_dropped, 0u);
  EXPECT_EQ(last.eq_dropped, 0u);
  const uint64_t drops = last.decode_dropped;
  if (drops == 0) {
    EXPECT_EQ(c.broken, 0u);
  }
  // Parts of at least 10 block rows tile each picture.
  if (v.low_latency) {
    EXPECT_GT(c.parts, c.whole);
  } else {
    EXPECT_EQ(c.parts, c.whole);
  }
}

std::vector<std::unique_ptr<Viewer>> viewers_of(std::vector<std::pair<int, bool>> const& list) {
  std::vector<std::unique_ptr<Viewer>> out;
  for (auto const& [antennas, low_latency] : list) {
    auto v = std::make_unique<Viewer>();
    v->antennas = antennas;
    v->low_latency = low_latency;
    out.push_back(std::move(v));
  }
  return out;
}

// Path B sign-inverted, with noise of its own, hearing the air six samples
// before path A; one antenna and both combined.
TEST(WatchEndToEnd, OneAntennaAndCombinedWithOsd) {
  tx::Impairments imp;
  imp.snr_db = 30;
  imp.two_antennas = true;
  imp.b_inverted = true;
  auto viewers = viewers_of({{0, false}, {0, true}, {1, false}, {1, true}});
  play_to_viewers(imp, viewers);
  for (auto& v : viewers) expect_viewer(*v);
}

// Path A 10 dB below path B, B at 30 dB: the better of the two is B.
TEST(WatchEndToEnd, BetterOfTwoAntennasWithOsd) {
  tx::Impairments imp;
  imp.level = 130;  // B's peaks stay inside the 12-bit range
  imp.snr_db = 20;  // of path A; noise is equal on both paths
  imp.two_antennas = true;
  imp.b_gain_db = 10;
  auto viewers = viewers_of({{2, false}, {2, true}});
  play_to_viewers(imp, viewers);
  for (auto& v : viewers) {
    expect_viewer(*v);
    EXPECT_EQ(v->end.active, 1);
    EXPECT_EQ(v->end.switches, 1u);
  }
}

}  // namespace
}  // namespace zk
