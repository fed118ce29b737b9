// The analog watch path driven bank by bank on the test's own thread: made-up
// banks go straight into handle_watch, and the decode thread's body either
// runs on the test thread (ended from the frame sink) or on a thread the test
// paces by the decode queue's fill. Nothing here waits on another thread's
// speed except behind generous safety nets.

#include "tests/receiver/analog/line_bench.h"
#include "tests/receiver/controller_support.h"

#include "receiver/analog/front_end.h"
#include "sim/air/air.h"
#include "sim/air/scene.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

using Access = RadioTestAccess;
using namespace std::chrono_literals;

constexpr size_t kBankBytes = 65'536;

// A bank of the given stream; silent unless bytes are given.
Radio::Bank make_bank(uint64_t seq, uint32_t gen, double fs, double centre_hz, double shift_hz,
                      std::vector<uint8_t> bytes = std::vector<uint8_t>(kBankBytes, 0), double t = 0) {
  Radio::Bank bank;
  bank.bytes = std::move(bytes);
  bank.meta.seq = seq;
  bank.meta.gen = gen;
  bank.meta.fs = fs;
  bank.meta.centre_hz = centre_hz;
  bank.meta.shift_hz = shift_hz;
  bank.t = t;
  return bank;
}

size_t queued(Radio& radio) {
  DecodeQueue& q = Access::decode_queue(radio);
  std::lock_guard lock(q.mutex);
  return q.items.size();
}

std::shared_ptr<FrontEnd> last_queued_front_end(Radio& radio) {
  DecodeQueue& q = Access::decode_queue(radio);
  std::lock_guard lock(q.mutex);
  return q.items.empty() ? nullptr : q.items.back().front_end;
}

// A watch of hz at the rate shift, as begin_watch leaves it, without an
// adapter: handle_watch is called by the test.
void watching(Radio& radio, double hz, int shift) {
  Access::with_state(radio, [&](Radio&) {
    Access::mode(radio) = Radio::kWatch;
    Access::watch_kind(radio) = Kind::analog;
    Access::watch_hz(radio) = hz;
    Access::freq_hz(radio) = hz;
    Access::rate_shift(radio) = shift;
  });
}

// A bank of the 40 MS/s run that offset tuning makes for 5,800 MHz (the
// centre 5 MHz below), off_hz away from the tuned frequency.
Radio::Bank bank_at_40(uint64_t seq, double off_hz = 0) { return make_bank(seq, 1, 40e6, 5.795e9, 5e6 + off_hz); }

// Watches 5,800 MHz at 40 MS/s and hands over the run's first bank, which
// builds the front end; returns it.
std::shared_ptr<FrontEnd> first_bank_at_40(Radio& radio) {
  watching(radio, 5.8e9, 1);
  Access::handle_watch(radio, bank_at_40(1));
  return Access::front_end(radio);
}

class WatchPathTest : public ControllerTest {};

TEST_F(WatchPathTest, BanksWithin1000HzOfTheTunedFrequencyAreUsed) {
  // 5,800 MHz tuned; the bank's centre + shift lies this far off.
  struct Case {
    double off_hz;
    bool used;
  } const cases[] = {{500, true}, {-999, true}, {999, true}, {1001, false}, {-1001, false}, {2000, false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.off_hz);
    Radio radio;
    watching(radio, 5.8e9, 1);
    Access::handle_watch(radio, bank_at_40(1, c.off_hz));
    EXPECT_EQ(queued(radio), c.used ? 1u : 0u);
    EXPECT_EQ(Access::front_end(radio) != nullptr, c.used);
  }
}

TEST_F(WatchPathTest, TheFirstBankAtTheNewRateBuildsTheFrontEndLaterBanksUse) {
  Radio radio;
  const std::shared_ptr<FrontEnd> at40 = first_bank_at_40(radio);
  ASSERT_NE(at40, nullptr);
  EXPECT_EQ(Access::fe_rate(radio), 40e6);

  // The retune to 20 MS/s: banks still at 40 MS/s are dropped.
  watching(radio, 5.8e9, 2);
  Access::handle_watch(radio, bank_at_40(2));
  EXPECT_EQ(queued(radio), 1u);
  EXPECT_EQ(Access::front_end(radio), at40);

  Access::handle_watch(radio, make_bank(1, 2, 20e6, 5.8e9, 0));
  const std::shared_ptr<FrontEnd> at20 = Access::front_end(radio);
  ASSERT_NE(at20, nullptr);
  EXPECT_NE(at20, at40);
  EXPECT_EQ(Access::fe_rate(radio), 20e6);
  EXPECT_EQ(at20->out_rate, 20e6);
  EXPECT_EQ(last_queued_front_end(radio), at20);

  Access::handle_watch(radio, make_bank(2, 2, 20e6, 5.8e9, 0));
  EXPECT_EQ(Access::front_end(radio), at20);
  EXPECT_EQ(last_queued_front_end(radio), at20);
  EXPECT_EQ(queued(radio), 3u);
  // The block queued at 40 MS/s still holds its own front end.
  DecodeQueue& q = Access::decode_queue(radio);
  std::lock_guard lock(q.mutex);
  EXPECT_EQ(q.items.front().front_end, at40);
}

TEST_F(WatchPathTest, NewPictureSwitchesReachTheFrontEndWithTheNextBank) {
  Radio radio;
  const std::shared_ptr<FrontEnd> fe = first_bank_at_40(radio);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->picture.load(), 0);

  radio.picture.store(kPictureComb | kPictureSmooth);
  EXPECT_EQ(fe->picture.load(), 0);
  Access::handle_watch(radio, bank_at_40(2));
  EXPECT_EQ(Access::front_end(radio), fe);
  EXPECT_EQ(fe->picture.load(), kPictureComb | kPictureSmooth);
}

// Demodulated clean bars, as the dsp thread would queue them.
std::vector<float> bars_mhz(VideoStd const& std, double seconds) {
  AirVideo scene;
  scene.std = &std;
  scene.rate = 20e6;
  scene.cnr_db = 1000;
  return demodulate(scene, seconds);
}

TEST_F(WatchPathTest, ANewFrontEndRestartsTheFrameCountOfThePictureRate) {
  const std::vector<float> ntsc = bars_mhz(kNtsc, 0.4);
  const std::vector<float> pal = bars_mhz(kPal, 0.3);

  // Pictures come on the decode thread's body, run here: the sink moves the
  // last refresh 2 s back (a refresh follows the block), and stops the loop
  // once the second front end has been counted.
  Radio* radio_ptr = nullptr;
  int ntsc_frames = 0, pal_frames = 0;
  Radio radio([&](Frame const& f) {
    if (f.row_to < f.height) return;
    Radio& r = *radio_ptr;
    if (f.height == 484 && ++ntsc_frames == 4) Access::fps_at_ms(r) = now_ms() - 2000;
    if (f.height == 576 && ++pal_frames == 3) {
      Access::fps_at_ms(r) = now_ms() - 2000;
      Access::stop(r).store(true);
    }
  });
  radio_ptr = &radio;

  auto block_of = [&](std::shared_ptr<FrontEnd> const& fe, std::vector<float> const& mhz) {
    DemodBlock block;
    block.front_end = fe;
    block.samples = mhz;
    block.t = 0;
    return block;
  };
  DecoderOpts opts;
  const auto first = std::make_shared<FrontEnd>(20e6, 1e6, Access::gate(radio).sink(), opts, 0);
  const auto second = std::make_shared<FrontEnd>(20e6, 1e6, Access::gate(radio).sink(), opts, 0);
  Access::decode_queue(radio).push(block_of(first, ntsc));
  Access::decode_queue(radio).push(block_of(second, pal));
  Access::decode_loop(radio);

  ASSERT_GE(ntsc_frames, 4);
  ASSERT_GE(pal_frames, 3);
  const Decoder::Stats pal_stats = second->stats();
  uint64_t frames_at = Access::frames_at(radio);
  float fps = 0;
  Decoder::Stats video;
  Access::with_state(radio, [&](Radio& r) {
    fps = Access::fps(r);
    video = Access::video(r);
  });
  EXPECT_STREQ(video.std, "PAL");
  EXPECT_EQ(video.frames, pal_stats.frames);
  EXPECT_EQ(frames_at, pal_stats.frames);
  // Counted from 0 for the new decoder over at least 2 s: without the
  // restart the first decoder's larger count would be taken off.
  EXPECT_GT(fps, 0.0f);
  EXPECT_LE(fps, float(pal_stats.frames) * 1000.0f / 2000.0f + 1e-3f);
  EXPECT_LT(pal_stats.frames, first->stats().frames);
}

// The decode thread's body on a thread of the test's; ended by stop.
class DecodeThread {
 public:
  explicit DecodeThread(Radio& radio) : radio_(radio), thread_([this] { Access::decode_loop(radio_); }) {}
  ~DecodeThread() { end(); }
  void end() {
    if (!thread_.joinable()) return;
    Access::stop(radio_).store(true);
    thread_.join();
  }

 private:
  Radio& radio_;
  std::thread thread_;
};

// Complete pictures that reached the sink, with their stream times.
struct Pictures {
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<double> t_last;
  std::vector<int> heights;

  void operator()(Frame const& f) {
    if (f.row_to < f.height) return;
    {
      std::lock_guard lock(mutex);
      t_last.push_back(f.t_last);
      heights.push_back(f.height);
    }
    seen.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, 60s, [&] { return t_last.size() >= n; });
  }
};

TEST_F(WatchPathTest, ThreeRestartsWithinFiveSecondsMoveTheWatchTo20Megasamples) {
  Pictures pictures;
  Radio radio([&](Frame const& f) { pictures(f); });
  // The carrier 1 MHz above the centre, where a 20 MS/s stream sees it too.
  const double hz = 5.801e9;
  watching(radio, hz, 1);
  // A watch that began 10 s ago: the fallback rules apply at once.
  Access::fallback(radio).watch_started(now_ms() - 10'000, true);
  DecodeThread decode(radio);

  uint64_t seq = 1;
  for (uint32_t gen = 1; gen <= 4; ++gen) {
    for (int k = 0; k < 3; ++k) Access::handle_watch(radio, make_bank(seq++, gen, 40e6, 5.8e9, 1e6));
  }
  const std::vector<std::string> restarts = log().starting("radio: stream restarted (gen ");
  ASSERT_EQ(restarts.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(restarts[i], "radio: stream restarted (gen " + std::to_string(i + 2) + ", ), decoder keeps going");
  }
  EXPECT_EQ(log().count("radio: 40 MS/s restarted 3 times in 5 s: watching at 20 MS/s from now on"), 1u);
  EXPECT_EQ(Access::front_end(radio), nullptr);
  nlohmann::json s = status(radio);
  EXPECT_EQ(s["watch_msps"], 20);
  EXPECT_EQ(s["fallback"], true);

  // Banks of the old rate are dropped until the new rate arrives.
  Access::handle_watch(radio, make_bank(seq++, 4, 40e6, 5.8e9, 1e6));
  EXPECT_EQ(Access::front_end(radio), nullptr);

  // The 20 MS/s stream: PAL bars with the carrier 1 MHz up.
  AirVideo scene;
  scene.std = &kPal;
  scene.rate = 20e6;
  const AirScene air_json = air_scene(scene, -12);
  sim::Air air(sim::Scene::parse(air_json.scene));
  air.begin_run(air_json.centre_hz, 2);
  const double t0 = 100;
  const size_t banks = size_t(0.3 * 20e6 / 8192) + 1;
  std::shared_ptr<FrontEnd> fe20;
  for (size_t b = 0; b < banks; ++b) {
    std::vector<uint8_t> bytes(kBankBytes);
    air.render_bank(bytes.data());
    // Paced by the queue's fill, never by how fast the decoder runs.
    ASSERT_TRUE(eventually([&] { return queued(radio) < 100; }, 60s));
    const double t_end = t0 + double(b + 1) * 8192 / 20e6;
    Access::handle_watch(radio, make_bank(b + 1, 5, 20e6, 5.8e9, 1e6, std::move(bytes), t_end));
    if (b == 0) fe20 = Access::front_end(radio);
  }
  ASSERT_NE(fe20, nullptr);
  EXPECT_EQ(fe20->in_rate, 20e6);
  EXPECT_EQ(Access::front_end(radio), fe20);

  ASSERT_TRUE(pictures.wait_for(1));
  decode.end();
  {
    std::lock_guard lock(pictures.mutex);
    EXPECT_EQ(pictures.heights[0], 576);
    // Within 300 ms of 20 MS/s stream.
    EXPECT_LE(pictures.t_last[0] - t0, 0.3);
  }
  s = status(radio);
  EXPECT_EQ(s["watch_msps"], 20);
  EXPECT_EQ(s["fallback"], true);
  EXPECT_EQ(log().starting("radio: stream restarted (gen ").size(), 3u);
}

}  // namespace
}  // namespace zk::test
