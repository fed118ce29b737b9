// The simulated receiver over the synthetic air: the gain it reports is the
// gain the air hears, the bytes do not depend on the pacing, and the scene's
// "receiver" block scripts the program's opens.

#include "sampler/receiver.h"
#include "sim/air/scene.h"
#include "sim/receiver/control.h"
#include "sim/receiver/pace_clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sim::Pacing;

// The control is one object for the whole process, so what one test sets stays set for the next
// until reset() is called.
sim::ReceiverControl& control() { return sim::ReceiverControl::instance(); }

wsdr::RxSettings controller_settings() {
  wsdr::RxSettings s;
  s.freq_hz = 5'769'000'000.0;
  s.rate_sel = 1;
  s.allow_40mhz = true;
  s.gain_db = 15;
  return s;
}

// RMS |z| of path A of a bank, in counts.
double rms_a(const std::vector<uint8_t>& bank) {
  // Each 8-byte word holds path A in its low 24 bits: re in bits 0 to 11, im in bits 12 to 23. The
  // bank must hold at least one word, since the sum is divided by the word count.
  double sum = 0;
  for (size_t i = 0; i < bank.size() / 8; ++i) {
    uint64_t w;
    std::memcpy(&w, &bank[i * 8], 8);
    // Shifting left by 20 puts bit 11 in the sign position and the arithmetic shift back copies it
    // down, so 0x800 becomes -2048 and 0xFFF becomes -1.
    const double re = static_cast<int32_t>(static_cast<uint32_t>(w) << 20) >> 20;
    const double im = static_cast<int32_t>(static_cast<uint32_t>(w >> 12) << 20) >> 20;
    sum += re * re + im * im;
  }
  return std::sqrt(sum / double(bank.size() / 8));
}

// The running hash comes in as h, so a caller can chain several buffers by passing the last result
// on. The product wraps modulo 2^64.
uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Gathers what the worker delivers. The callback holds a pointer to this object, so it must
// outlive delivery, and fields are read after stop() or under the mutex.
struct Collected {
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> banks;
  std::vector<wsdr::BankMeta> metas;
  std::vector<uint64_t> hashes;  // of each bank's bytes
  // When false, just the hash and metadata of a bank are kept: 200 banks of 64 KiB would otherwise
  // hold about 13 MB.
  bool keep = true;

  wsdr::BankCallback callback() {
    return [this](const uint8_t* data, size_t length, const wsdr::BankMeta& meta) {
      std::lock_guard<std::mutex> lock(mutex);
      hashes.push_back(fnv1a(0xcbf29ce484222325ull, data, length));
      metas.push_back(meta);
      if (keep) banks.emplace_back(data, data + length);
    };
  }
};

// Resetting on both sides keeps a scene, clock or pacing from leaking in from an earlier test or
// out to a later one.
class SimReceiverAir : public ::testing::Test {
 protected:
  void SetUp() override { control().reset(); }
  void TearDown() override { control().reset(); }
};

TEST_F(SimReceiverAir, GainStepScalesTheSignalBySameStep) {
  control().set_scene(sim::Scene::parse(nlohmann::json::parse(R"({
    "seed": 3,
    "emitters": [{"type": "cw", "mhz": 5771.25, "level_db": -30}]
  })")));
  control().set_pacing(Pacing::stepped);
  wsdr::Receiver r(nullptr);
  r.open(0xB812, controller_settings(), -1, "", -1);
  Collected got;
  r.start(got.callback());
  // Stepped pacing lets exactly two banks out at the old gain, so the set() below falls between
  // the second and the third bank and not somewhere in a running stream.
  ASSERT_TRUE(control().step(2));
  wsdr::RxSettings s = controller_settings();
  s.gain_db = 21;  // 22 steps of 0.95 dB
  r.set(s);
  ASSERT_TRUE(control().step());
  r.stop();
  ASSERT_EQ(got.metas.size(), 3u);
  EXPECT_EQ(got.metas[2].gen, got.metas[1].gen);
  // 15 / 0.95 is 15.8, which rounds to 16 steps or 15.2 dB; 21 / 0.95 is 22.1, which rounds to 22
  // steps or 20.9 dB.
  EXPECT_NEAR(got.metas[1].gain_db, 15.2, 1e-9);
  EXPECT_NEAR(got.metas[2].gain_db, 20.9, 1e-9);
  const double before = rms_a(got.banks[1]);
  const double after = rms_a(got.banks[2]);
  // 0 dB corresponds to 2048 counts, so -30 + 15.2 = -14.8 dB gives about 373 counts. The step of
  // 5.7 dB then multiplies that by about 1.93, still well below the 12-bit limit.
  EXPECT_NEAR(before, 2048 * std::pow(10.0, (-30 + 15.2) / 20), 0.02 * before);
  EXPECT_NEAR(after / before, std::pow(10.0, (20.9 - 15.2) / 20), 0.01);
}

// The first banks of the default scene under one pacing.
uint64_t default_scene_hash(Pacing pacing, uint64_t seed, size_t banks) {
  // One test calls this several times, so each call starts from a fresh control.
  control().reset();
  sim::Scene scene = sim::Scene::default_scene();
  scene.seed = seed;
  control().set_scene(scene);
  auto clock = std::make_shared<sim::ManualPaceClock>();
  if (pacing == Pacing::real_time) control().set_clock(clock);
  control().set_pacing(pacing);
  wsdr::Receiver r(nullptr);
  r.open(0xB812, controller_settings(), -1, "", -1);
  Collected got;
  got.keep = false;
  r.start(got.callback());
  bool ok = true;
  if (pacing == Pacing::stepped) {
    ok = control().step(banks);
  } else if (pacing == Pacing::real_time) {
    // The first bank is due at once, so banks - 1 advances are enough. Waiting for bank k before
    // moving the clock by one bank time (8192 samples at 40 MS/s) keeps the worker from falling
    // behind and dropping banks.
    for (size_t k = 1; k < banks && ok; ++k) {
      ok = control().wait_delivered(k);
      clock->advance_ns(204'800);
    }
    ok = ok && control().wait_delivered(banks);
  } else {
    ok = control().wait_delivered(banks);
  }
  r.stop();
  EXPECT_TRUE(ok);
  std::lock_guard<std::mutex> lock(got.mutex);
  EXPECT_GE(got.hashes.size(), banks);  // free pacing may have gone on
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t k = 0; k < banks && k < got.hashes.size(); ++k) {
    // An unbroken count from 0 shows that no bank was lost, so the hashes of two pacings compare
    // the same stretch of air.
    EXPECT_EQ(got.metas[k].seq, k);
    hash = fnv1a(hash, reinterpret_cast<const uint8_t*>(&got.hashes[k]), 8);
  }
  return hash;
}

TEST_F(SimReceiverAir, DefaultSceneBytesDoNotDependOnPacing) {
  const size_t banks = 200;
  // The second stepped run checks plain repeatability before the pacings are compared. The last
  // line, with another seed, shows that the hash does react to different bytes.
  const uint64_t stepped = default_scene_hash(Pacing::stepped, 1, banks);
  EXPECT_EQ(default_scene_hash(Pacing::stepped, 1, banks), stepped);
  EXPECT_EQ(default_scene_hash(Pacing::free, 1, banks), stepped);
  EXPECT_EQ(default_scene_hash(Pacing::real_time, 1, banks), stepped);
  EXPECT_NE(default_scene_hash(Pacing::stepped, 2, banks), stepped);
}

TEST_F(SimReceiverAir, ReceiverBlockScriptsTheOpens) {
  // The raw string needs the delimiter j because the failure text ends in a parenthesis followed
  // by a quote, which would close a plain raw string early.
  sim::Scene scene = sim::Scene::parse(nlohmann::json::parse(R"j({
    "receiver": {"usb3": false, "chip": "RTL8822B \"sim\"", "pacing": "free",
                 "fail_opens": {"count": 1, "type": "open_error", "code": 2,
                                "text": "claim failed (adapter busy?)"}}
  })j"));
  control().set_scene(scene);
  EXPECT_EQ(control().pacing(), Pacing::free);
  wsdr::Receiver r(nullptr);
  try {
    r.open(0xB812, controller_settings(), -1, "", -1);
    ADD_FAILURE() << "the scripted failure did not come";
  } catch (const wsdr::OpenError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.what(), "claim failed (adapter busy?)");
  }
  // The scripted count was 1, so the same receiver opens at the second try and shows the adapter
  // the block describes.
  r.open(0xB812, controller_settings(), -1, "", -1);
  EXPECT_FALSE(r.info.usb3);
  EXPECT_EQ(r.info.fastest_shift, 4);
  EXPECT_EQ(r.info.chip, "RTL8822B \"sim\"");
}

TEST_F(SimReceiverAir, BadReceiverBlocksNameTheKey) {
  struct Case {
    const char* block;
    const char* error;
  } cases[] = {
      {R"({"bogus": 1})", "scene: receiver.bogus: unknown key"},
      {R"({"pacing": "stepped"})", "scene: receiver.pacing: must be \"real_time\" or \"free\""},
      {R"({"usb3": 1})", "scene: receiver.usb3: must be true or false"},
      {R"({"speed": -1})", "scene: receiver.speed: out of range"},
      {R"({"open_delay_ms": "x"})", "scene: receiver.open_delay_ms: must be a number"},
      {R"({"fail_opens": {"kind": 1}})", "scene: receiver.fail_opens.kind: unknown key"},
      {R"({"fail_opens": {"type": "x"}})",
       "scene: receiver.fail_opens.type: must be open_error, usb_error, runtime_error or invalid_argument"},
  };
  for (const Case& c : cases) {
    // The block is put into the scene directly, so the error comes from set_scene() and not from
    // Scene::parse().
    sim::Scene scene;
    scene.receiver = nlohmann::json::parse(c.block);
    try {
      control().set_scene(scene);
      ADD_FAILURE() << c.block;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Nothing of a refused block was taken.
  EXPECT_EQ(control().pacing(), Pacing::real_time);
}

TEST_F(SimReceiverAir, SimSceneNamesTheProgramsScene) {
  const std::string path = ::testing::TempDir() + "simrx_scene.json";
  {
    std::ofstream out(path);
    out << R"({"seed": 5, "receiver": {"chip": "from SIM_SCENE", "usb3": false}})";
  }
  // The variable is set before the reset and the open, and no set_scene() call follows, so the
  // chip name seen below can come from the file alone.
  ASSERT_EQ(setenv("SIM_SCENE", path.c_str(), 1), 0);
  control().reset();
  {
    wsdr::Receiver r(nullptr);
    r.open(0xB812, controller_settings(), -1, "", -1);
    EXPECT_EQ(r.info.chip, "from SIM_SCENE");
    EXPECT_FALSE(r.info.usb3);
  }
  {
    std::ofstream out(path);
    out << R"({"seed": 5, "receiver": {"chip": 7}})";
  }
  control().reset();
  wsdr::Receiver r(nullptr);
  // A bad block in the named file surfaces from open() as invalid_argument, while the reset()
  // before it passes.
  EXPECT_THROW(r.open(0xB812, controller_settings(), -1, "", -1), std::invalid_argument);
  EXPECT_EQ(r.status().state, wsdr::RxState::closed);
  // The environment belongs to the process, so it is put back for the tests that run after this
  // one.
  unsetenv("SIM_SCENE");
  std::remove(path.c_str());
}

}  // namespace
