/*
 * Renders a synthetic scene into sample banks, runs them through a front end and measures the log
 * lines and pictures that come out. AirIq merges the AirChanges into the scene's JSON before
 * parsing it; AirRun pulls banks from AirIq and passes each frame to the recorder first and to
 * on_frame second. LogCapture works through one process-wide sink and buffer, so captures must not
 * overlap, and one has to be alive before the run whose lines it should hold.
 */
#include "tests/receiver/analog/decoder_air.h"

#include "receiver/log.h"
#include "sim/air/air.h"
#include "sim/air/composite.h"
#include "sim/air/scene.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zk::test {

struct AirIq::Impl {
  explicit Impl(sim::Scene const& s) : air(s) {}
  sim::Air air;
  std::vector<int16_t> counts = std::vector<int16_t>(2 * sim::kBankSamples);
  std::vector<std::complex<float>> iq = std::vector<std::complex<float>>(sim::kBankSamples);
};

AirIq::AirIq(AirVideo const& s, AirChanges const& changes) {
  AirScene scene = air_scene(s, changes.level_db);
  nlohmann::json& emitter = scene.scene["emitters"][0];
  for (auto it = changes.emitter_keys.begin(); it != changes.emitter_keys.end(); ++it)
    emitter[it.key()] = it.value();
  nlohmann::json events = changes.emitter_events;
  if (changes.carrier_step_mhz != 0)
    events.push_back({{"at_ms", changes.carrier_step_ms}, {"mhz", scene.blank_mhz + changes.carrier_step_mhz}});
  if (!events.empty()) emitter["events"] = events;
  // Emptied after the last use of emitter, which refers to an element of this array and would
  // dangle.
  if (changes.no_emitter) scene.scene["emitters"] = nlohmann::json::array();
  nlohmann::json const& scene_json = scene.scene;
  const double centre_hz = scene.centre_hz;
  impl_ = std::make_unique<Impl>(sim::Scene::parse(scene_json));
  impl_->air.begin_run(centre_hz, s.rate >= 40e6 ? 1 : 2);
}

AirIq::~AirIq() = default;

// Both buffers are reused, so the returned samples last only until the next call.
std::vector<std::complex<float>> const& AirIq::bank() {
  impl_->air.render_counts(impl_->counts.data(), nullptr);
  for (size_t i = 0; i < impl_->iq.size(); ++i)
    impl_->iq[i] = {float(impl_->counts[2 * i]), float(impl_->counts[2 * i + 1])};
  return impl_->iq;
}

AirRun::AirRun(AirVideo const& s, DecoderOpts opts, PictureOpts picture, AirChanges const& changes)
    : scene(s), air(s, changes) {
  auto sink = [this](Frame const& f) {
    recorder(f);
    if (f.row_to >= f.height) ++complete;
    if (on_frame) on_frame(f);
  };
  fe = std::make_unique<FrontEnd>(s.rate, s.shift_hz(), sink, opts, picture);
}

// The limit is a position in the stream, not a duration: play(0.5) followed by play(1.0) adds half
// a second. Whole banks are fed, so the end may overshoot by up to one bank, 0.41 ms at 20 MS/s.
void AirRun::play(double until, std::function<void()> const& each_bank) {
  while (seconds() < until) {
    auto const& iq = air.bank();
    // The gap is cut out of the bank that holds drop_at. For 500 samples at 0.207 s and 20 MS/s
    // that is bank 505, fed as about 3040 samples and then the last 4652. A gap reaching past the
    // bank's end is shortened to it. The dropped samples still count in fed and banks, so
    // seconds() keeps the air's time.
    if (drop_n > 0 && drop_at >= fed && drop_at < fed + iq.size()) {
      const size_t k = drop_at - fed, n = std::min(drop_n, iq.size() - k);
      fe->feed(iq.data(), k);
      fe->feed(iq.data() + k + n, iq.size() - k - n);
      drop_n = 0;
    } else {
      fe->feed(iq.data(), iq.size());
    }
    fed += iq.size();
    ++banks;
    if (each_bank) each_bank();
  }
}

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture(LogLevel, char const* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(text);
}

}  // namespace

LogCapture::LogCapture(bool debug) {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  set_log_debug(debug);
  set_log_sink(capture);
}

LogCapture::~LogCapture() {
  set_log_sink(nullptr);
  set_log_debug(false);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

std::vector<std::string> LogCapture::with(std::string const& part) const {
  std::vector<std::string> out;
  for (auto const& l : lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

double row_luma(Frame const& f, int row) {
  double sum = 0;
  for (int x = 0; x < f.width; ++x) {
    uint8_t const* b = reinterpret_cast<uint8_t const*>(&f.rgba[size_t(row) * size_t(f.width) + size_t(x)]);
    sum += 0.299 * b[0] + 0.587 * b[1] + 0.114 * b[2];
  }
  return sum / f.width;
}

int brightest_row(Frame const& f) {
  int best = 0;
  // Starting below zero lets an all-black picture return row 0. The strict comparison keeps the
  // upper of two equal rows, which tests of doubled lines rely on.
  double best_luma = -1;
  for (int y = 0; y < f.height; ++y) {
    const double l = row_luma(f, y);
    if (l > best_luma) {
      best_luma = l;
      best = y;
    }
  }
  return best;
}

AirVideo clean_scene(VideoStd const& std, double rate) {
  AirVideo s;
  s.std = &std;
  s.rate = rate;
  s.cnr_db = 1000;
  if (&std == &kNtsc && rate >= 40e6) s.dc_blocker = 0;
  return s;
}

void FrameColours::operator()(Frame const& f) {
  if (f.row_to < f.height) return;
  ++seen;
  if (seen <= 2 || run->decoded_s() < after_s) return;
  ++checked;
  worst = std::max(worst, bar_error(f, *std));
}

double bar_error(Frame const& f, VideoStd const& std, bool setup) {
  sim::Picture p;
  p.width = f.width;
  p.height = f.height;
  p.rgba.assign(f.rgba, f.rgba + size_t(f.width) * size_t(f.height));
  return bar_error(p, std, setup);
}

double bar_error(sim::Picture const& p, VideoStd const& std, bool setup) {
  // A missing picture gets a huge error, so that it fails a colour limit instead of passing as
  // perfect.
  if (p.empty()) return 1e9;
  double worst = 0;
  const int y0 = p.height / 4, y1 = 3 * p.height / 4;
  // Bar 0 is averaged over columns 20 to 69 and bar 7 over 650 to 699, which keeps the transitions
  // between bars out of the means. The picture must be at least 700 columns wide.
  for (int bar = 0; bar < 8; ++bar) {
    const Rgb want = expected_bar(std, bar, setup);
    double sum[3] = {0, 0, 0};
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 90 * bar + 20; x < 90 * bar + 70; ++x, ++n) {
        uint32_t const px = p.rgba[size_t(y) * size_t(p.width) + size_t(x)];
        uint8_t const* b = reinterpret_cast<uint8_t const*>(&px);
        for (int c = 0; c < 3; ++c) sum[c] += b[c];
      }
    const double got[3] = {sum[0] / n, sum[1] / n, sum[2] / n};
    const double want3[3] = {want.r, want.g, want.b};
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(got[c] - want3[c]));
  }
  return worst;
}

std::vector<std::string> pulse_acquisitions_in_noise(double seconds) {
  AirVideo scene = clean_scene(kPal, 20e6);
  scene.cnr_db = 30;
  AirChanges changes;
  changes.no_emitter = true;
  LogCapture log;
  AirRun run(scene, {}, 0, changes);
  run.play(seconds);
  return log.with("video: acquired, sync");
}

}  // namespace zk::test
