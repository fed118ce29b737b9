// The controller's HDZero watch on the simulated receiver: the HDZero test
// transmitter on R1 through the synthetic air, the controller's dsp thread
// and the watch pipeline to a picture sink. Banks are released a few at a
// time whenever the controller and the pipeline's front end have taken the
// ones before, so a loaded machine only makes a test slower.

#include "tests/receiver/controller_support.h"

#include "sim/air/scene.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zk::test {
namespace {

using Access = RadioTestAccess;
using namespace std::chrono_literals;

constexpr double kR1Hz = 5'658'000'000.0;

// The transmitter's RMS at the watch's first gain of 12 dB comes to about
// 84 counts with this level.
sim::Scene air(char const* mode = "720p60", double level_db = -40.1) {
  nlohmann::json tx = {{"type", "hdz_tx"}, {"mhz", kR1Hz / 1e6}, {"level_db", level_db}, {"mode", mode}};
  return sim::Scene::parse({{"seed", 11}, {"noise_db", -62}, {"emitters", {tx}}});
}

// What reached the application's sink. While held, the decode thread waits
// inside the sink (at most a minute, a safety net noted in timed_out).
struct PictureSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> whole;  // sizes of the complete pictures
  bool held = false;
  bool timed_out = false;

  void operator()(Frame const& f) {
    std::unique_lock lock(mutex);
    if (f.row_from == 0 && f.row_to >= f.height) whole.emplace_back(f.width, f.height);
    cv.notify_all();
    if (held && !cv.wait_for(lock, 60s, [this] { return !held; })) timed_out = true;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex);
    held = on;
    cv.notify_all();
  }
  size_t whole_count() {
    std::lock_guard lock(mutex);
    return whole.size();
  }
};

// A text with every number (sign, digits, decimals) written as "#".
std::string shape(std::string const& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const bool sign = (text[i] == '-' || text[i] == '+') && i + 1 < text.size() && std::isdigit(uint8_t(text[i + 1]));
    if (!sign && !std::isdigit(uint8_t(text[i]))) {
      out += text[i++];
      continue;
    }
    i += sign ? 2 : 1;
    while (i < text.size() && (std::isdigit(uint8_t(text[i])) ||
                               (text[i] == '.' && i + 1 < text.size() && std::isdigit(uint8_t(text[i + 1]))))) {
      ++i;
    }
    out += '#';
  }
  return out;
}

class HdzWatchRadioTest : public ControllerTest {
 protected:
  // The air of the scene instead of the quiet banks.
  void use_air(sim::Scene const& scene) {
    control().set_source({});
    control().set_scene(scene);
  }

  // Releases n banks, eight at a time and each time only once fewer than 16
  // wait for the controller or the front end.
  bool feed(Radio& radio, uint64_t n) {
    for (uint64_t done = 0; done < n;) {
      const uint64_t k = std::min<uint64_t>(8, n - done);
      if (!eventually([&] { return Access::hdz_backlog(radio) < 16; }, 60s)) return false;
      if (!control().step(k)) return false;
      done += k;
    }
    return true;
  }

  // Feeds until done() holds, looking every `every` banks; false past the
  // budget.
  bool feed_until(Radio& radio, std::function<bool()> const& done, uint64_t budget, uint64_t every = 32) {
    for (uint64_t fed = 0; fed < budget; fed += every) {
      if (done()) return true;
      if (!feed(radio, every)) return false;
    }
    return done();
  }

  bool hdz_locked(Radio& radio) { return status(radio)["hdz"].value("locked", false); }

  // The three drops of the running pipeline as its status shows them.
  static uint64_t pipeline_drops(nlohmann::json const& s) {
    nlohmann::json const& h = s["hdz"];
    return h.value("fe_dropped", uint64_t{0}) + h.value("eq_dropped", uint64_t{0}) +
           h.value("decode_dropped", uint64_t{0});
  }

  size_t pipeline_lines() { return log().starting("radio: HDZero, carrier at ").size(); }
};

TEST_F(HdzWatchRadioTest, WatchOfR1LocksAndHandsPicturesToTheSink) {
  use_air(air());
  PictureSink sink;
  Radio radio([&](Frame const& f) { sink(f); });
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);

  ASSERT_TRUE(feed_until(radio, [&] { return sink.whole_count() >= 2 && hdz_locked(radio); }, 8000))
      << sink.whole_count() << " " << radio.status_json();

  EXPECT_EQ(log().count("radio: watch 5658.000 MHz, HDZero"), 1u);
  EXPECT_EQ(log().count("radio: HDZero, carrier at -2.000 MHz of the centre 5660.0 MHz, one antenna"), 1u);
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "watch");
  EXPECT_EQ(s["kind"], "hdzero");
  EXPECT_EQ(s["watch_msps"], 40);
  EXPECT_EQ(s["hdz"]["locked"], true);
  EXPECT_EQ(s["hdz"]["mode"], "720p60");
  EXPECT_EQ(s["hdz"]["antennas"], 1);
  // An HDZero watch asks for no forced centre.
  EXPECT_EQ(last_set().centre_hz, 0);
  EXPECT_EQ(last_set().rate_sel, 1);
  radio.close();
  std::lock_guard lock(sink.mutex);
  for (auto const& [w, h] : sink.whole) {
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 720);
  }
}

TEST_F(HdzWatchRadioTest, CombiningAntennasDuringTheWatchBuildsANewPipelineAndKeepsTheOldDrops) {
  use_air(air());
  Radio radio;
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  ASSERT_TRUE(feed_until(radio, [&] { return Access::has_hdz_watch(radio); }, 256, 8));
  // Drops of the first pipeline, as its queues would have counted them.
  ASSERT_TRUE(Access::with_hdz_watch(radio, [](HdzWatch& w) {
    w.fe_queue.dropped += 3;
    w.eq_queue.dropped += 5;
    w.decode_queue.dropped += 7;
  }));

  radio.antennas.store(1);
  ASSERT_TRUE(feed_until(radio, [&] { return pipeline_lines() == 2; }, 256, 8));
  // The controller has taken banks after the one that built the pipeline.
  ASSERT_TRUE(feed(radio, 32));

  EXPECT_EQ(log().count("radio: HDZero, carrier at -2.000 MHz of the centre 5660.0 MHz, two antennas, combined"), 1u);
  EXPECT_EQ(pipeline_lines(), 2u);
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["hdz"]["antennas"], 2);
  EXPECT_EQ(s["antennas"]["diversity"], "combine");
  EXPECT_GE(s["decode_dropped"].get<uint64_t>(), 15 + pipeline_drops(s)) << s.dump();
}

TEST_F(HdzWatchRadioTest, AnAdapterWithOneReceivePathWatchesOnOneAntenna) {
  control().set_paths(1);
  Radio radio;
  radio.antennas.store(1);
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  ASSERT_TRUE(feed_until(radio, [&] { return Access::has_hdz_watch(radio); }, 256, 1));

  const std::vector<LogLine> lines = log().lines();
  const auto warning = std::find_if(lines.begin(), lines.end(), [](LogLine const& l) {
    return l.text == "radio: HDZero on one antenna (the adapter has one path)";
  });
  ASSERT_NE(warning, lines.end());
  EXPECT_EQ(warning->level, kWarning);
  EXPECT_EQ(log().count("radio: HDZero, carrier at -2.000 MHz of the centre 5660.0 MHz, one antenna"), 1u);
  EXPECT_EQ(status(radio)["hdz"]["antennas"], 1);
}

// The band of the first pipeline from the HDZero pilots of the last scan.
TEST_F(HdzWatchRadioTest, PilotsOfTheLastScanChooseTheBand) {
  struct Case {
    char const* name;
    std::vector<Pilot> pilots;
    double watch_mhz;
    bool narrow;
  };
  auto pilot = [](double mhz, Kind kind, int band) {
    Pilot p;
    p.mhz = mhz;
    p.kind = kind;
    p.band = band;
    return p;
  };
  const Case cases[] = {
      {"narrow pilot 2 MHz away", {pilot(5658, Kind::hdzero, 1)}, 5660, true},
      {"narrow pilot exactly 4 MHz away", {pilot(5658, Kind::hdzero, 1)}, 5662, false},
      {"narrow pilot 3.9 MHz away", {pilot(5658, Kind::hdzero, 1)}, 5661.9, true},
      {"an analog pilot says nothing", {pilot(5658, Kind::analog, 1)}, 5660, false},
      {"the last match wins: wide", {pilot(5657, Kind::hdzero, 1), pilot(5659, Kind::hdzero, 0)}, 5658, false},
      {"the last match wins: narrow", {pilot(5659, Kind::hdzero, 0), pilot(5657, Kind::hdzero, 1)}, 5658, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    Radio radio;
    radio.open(-1);
    Access::with_state(radio, [&](Radio& r) { Access::pilots(r).list = c.pilots; });
    radio.watch(c.watch_mhz * 1e6, Kind::hdzero);
    // Bank by bank: the pipeline's own band check must not come first.
    ASSERT_TRUE(feed_until(radio, [&] { return Access::has_hdz_watch(radio); }, 256, 1));

    char watch_line[96];
    std::snprintf(watch_line, sizeof watch_line, "radio: watch %.3f MHz, HDZero%s", c.watch_mhz,
                  c.narrow ? " (narrow band)" : "");
    EXPECT_EQ(log().count(watch_line), 1u);
    const std::vector<std::string> built = log().starting("radio: HDZero, carrier at ");
    ASSERT_EQ(built.size(), 1u);
    const std::string tail = ", narrow band";
    const bool ends_narrow = built[0].size() > tail.size() && built[0].ends_with(tail);
    EXPECT_EQ(ends_narrow, c.narrow) << built[0];
    EXPECT_EQ(status(radio)["hdz"]["band"], c.narrow ? 17 : 27);
    radio.close();
  }
}

TEST_F(HdzWatchRadioTest, ANarrowTransmitterWatchedInTheWideBandMovesTheWatchToTheNarrowBand) {
  use_air(air("540p60"));
  Radio radio;
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  const std::string moved = "radio: HDZero in the narrow band";
  ASSERT_TRUE(feed_until(radio, [&] { return log().count(moved) > 0; }, 3000));
  // The new pipeline runs in the band it was built for.
  ASSERT_TRUE(feed(radio, 256));

  EXPECT_EQ(log().count(moved), 1u);
  const std::vector<std::string> built = log().starting("radio: HDZero, carrier at ");
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0], "radio: HDZero, carrier at -2.000 MHz of the centre 5660.0 MHz, one antenna");
  EXPECT_EQ(built[1], "radio: HDZero, carrier at -2.000 MHz of the centre 5660.0 MHz, one antenna, narrow band");
  EXPECT_EQ(status(radio)["hdz"]["band"], 17);
}

TEST_F(HdzWatchRadioTest, AStreamRestartKeepsThePipeline) {
  Radio radio;
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  ASSERT_TRUE(feed_until(radio, [&] { return pipeline_lines() > 0; }, 256));
  control().bump_generation();
  const std::string prefix = "radio: stream restarted (gen ";
  ASSERT_TRUE(feed_until(radio, [&] { return !log().starting(prefix).empty(); }, 256));

  const std::vector<std::string> restarts = log().starting(prefix);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(shape(restarts[0].substr(0, restarts[0].find(','))), "radio: stream restarted (gen #") << restarts[0];
  EXPECT_TRUE(restarts[0].ends_with("), decoder keeps going")) << restarts[0];
  EXPECT_EQ(pipeline_lines(), 1u);
  EXPECT_TRUE(Access::has_hdz_watch(radio));
}

TEST_F(HdzWatchRadioTest, LevelReadingsNear84CountsAt12DbStepTheGainTo17Db) {
  use_air(air());
  Radio radio;
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  // A reading comes with every 489th bank.
  ASSERT_TRUE(feed_until(radio, [&] { return !log().starting("radio: HDZero gain").empty(); }, 1024))
      << radio.status_json();

  EXPECT_EQ(log().starting("radio: HDZero gain")[0], "radio: HDZero gain 12 -> 17 dB (level 84)")
      << status(radio)["hdz"]["level"];
  EXPECT_EQ(last_set().gain_db, 17);
}

TEST_F(HdzWatchRadioTest, EveryFifthLoadTickWritesTheHdzeroStatusLine) {
  Radio radio;
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  ASSERT_TRUE(feed_until(radio, [&] { return Access::has_hdz_watch(radio); }, 256, 1));
  Access::set_ticks(radio, 4);
  ASSERT_TRUE(feed_until(radio, [&] { return !log().starting("status: ").empty(); }, 64, 1));

  const std::vector<std::string> lines = log().starting("status: ");
  ASSERT_EQ(lines.size(), 1u);
  std::string const& line = lines[0];
  const std::string head = "status: HDZero 5658.0 MHz, gain 12 dB, load resample ";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  const std::string summary_end = ", gain retries ";
  const size_t at = line.find(summary_end);
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(shape(line.substr(head.size(), at - head.size())), "#%, dropped usb # stream #, stale #, restarts #, unwedged #")
      << line;
  // Then the watch's own text: with nothing on the air it searches, as an
  // idle watch's text does.
  const size_t own = line.find(", ", at + summary_end.size());
  ASSERT_NE(own, std::string::npos) << line;
  EXPECT_EQ(shape(line.substr(own + 2)), shape(HdzWatch::Status{}.log())) << line;
}

TEST_F(HdzWatchRadioTest, IdleDestroysThePipelineOutsideTheStateLockAndKeepsItsDrops) {
  use_air(air());
  PictureSink sink;
  sink.hold(true);
  Radio radio([&](Frame const& f) { sink(f); });
  radio.open(-1);
  radio.watch(kR1Hz, Kind::hdzero);
  // The decode thread waits in the sink; the parts after it fill the
  // pipeline's decode queue until it drops.
  ASSERT_TRUE(feed_until(radio, [&] { return pipeline_drops(status(radio)) > 0; }, 8000)) << radio.status_json();
  const uint64_t drops = pipeline_drops(status(radio));

  radio.idle();
  ASSERT_TRUE(control().step(1));
  // The dsp thread now waits in the pipeline's destructor for the decode
  // thread, which waits in the sink: the state lock must be free meanwhile.
  EXPECT_TRUE(eventually([&] { return !Access::has_hdz_watch(radio); }, 60s));
  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "idle");
  EXPECT_GE(s["decode_dropped"].get<uint64_t>(), drops);
  {
    std::lock_guard lock(sink.mutex);
    EXPECT_FALSE(sink.timed_out);
  }
  sink.hold(false);
  radio.close();
}

TEST_F(HdzWatchRadioTest, AScanListsTheR1TransmitterAsAnHdzeroPilotAndWatchesIt) {
  use_air(air());
  Radio radio;
  radio.open(-1);
  radio.scan(0, Kind::analog);
  const std::string watching = "radio: watch 5658.000 MHz, HDZero";
  ASSERT_TRUE(feed_until(radio, [&] { return log().count(watching) > 0; }, 12000, 64)) << radio.status_json();

  const std::vector<std::string> tries = log().starting("scan: HDZero, ");
  ASSERT_EQ(tries.size(), 1u);
  size_t tried = 0, channels = 0;
  ASSERT_EQ(std::sscanf(tries[0].c_str(), "scan: HDZero, %zu of %zu channels to try", &tried, &channels), 2)
      << tries[0];
  EXPECT_GE(tried, 1u);
  EXPECT_EQ(channels, 20u);
  const std::vector<std::string> done = log().starting("scan: done, ");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ends_with(", watching HDZero")) << done[0];

  const nlohmann::json s = status(radio);
  EXPECT_EQ(s["mode"], "watch");
  EXPECT_EQ(s["kind"], "hdzero");
  EXPECT_EQ(s["watch_hz"], kR1Hz);
  const auto r1 = std::find_if(s["pilots"].begin(), s["pilots"].end(), [](nlohmann::json const& p) {
    return p.value("kind", "") == "hdzero" && p.value("name", "") == "R1";
  });
  ASSERT_NE(r1, s["pilots"].end()) << s["pilots"].dump();
  EXPECT_EQ((*r1)["std"], "HDZero");
  EXPECT_TRUE(r1->contains("evm")) << r1->dump();
  EXPECT_NEAR((*r1)["mhz"].get<double>(), 5658, 0.5);
}

}  // namespace
}  // namespace zk::test
