// The "fm_video" emitter: its scene keys, its phase as the exact integral of
// the composite, repeatability whatever was rendered before, and its events.
#include "sim/air/fm_video.h"
#include "sim/air/fft.h"
#include "sim/air/scene.h"
#include "tests/sim/video/video_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace sim {
namespace {

using Samples = std::vector<std::complex<double>>;
using nlohmann::json;

json ntsc_bars() {
  return {{"mhz", 5800}, {"level_db", -10}, {"standard", "NTSC"}, {"content", "bars75"}};
}

Samples render(Emitter& e, int64_t tick0, int shift, double centre_hz, size_t n) {
  RenderRequest r;
  r.tick0 = tick0;
  r.rate_shift = shift;
  r.centre_hz = centre_hz;
  r.n = n;
  Samples out(n);
  e.render(r, out.data());
  return out;
}

// Instantaneous frequency between neighbouring samples, Hz.
std::vector<double> discriminate(const Samples& z, double dt) {
  std::vector<double> f;
  for (size_t i = 0; i + 1 < z.size(); ++i) {
    f.push_back(std::arg(z[i + 1] * std::conj(z[i])) / (2 * probe::kPi * dt));
  }
  return f;
}

struct BadScene {
  const char* what;
  json patch;       // merged into ntsc_bars(); null values remove the key
  const char* key;  // the message must start with it
};

TEST(FmVideoScene, RefusesBadKeysAndValuesNamingTheKey) {
  const BadScene cases[] = {
      {"no standard", {{"standard", nullptr}}, "standard"},
      {"unknown standard", {{"standard", "SECAM"}}, "standard"},
      {"no content", {{"content", nullptr}}, "content"},
      {"unknown content", {{"content", "zebra"}}, "content"},
      {"unknown key", {{"brightness", 1}}, "brightness"},
      {"deviation 0", {{"deviation_mhz", 0}}, "deviation_mhz"},
      {"deviation not finite", {{"deviation_mhz", "8"}}, "deviation_mhz"},
      {"polarity 0.5", {{"polarity", 0.5}}, "polarity"},
      {"unknown overlay", {{"overlays", {"logo"}}}, "overlays"},
      {"rgb above 1", {{"content", "flat"}, {"rgb", {0.5, 1.5, 0}}}, "rgb"},
      {"rgb of two", {{"rgb", {0.5, 0.5}}}, "rgb"},
      {"interlaced not boolean", {{"interlaced", 1}}, "interlaced"},
      {"multiburst 10 MHz", {{"multiburst_mhz", 10}}, "multiburst_mhz"},
      {"multiburst lines 0", {{"multiburst_lines", 0}}, "multiburst_lines"},
      {"subcarrier far off", {{"subcarrier_offset_hz", 1e6}}, "subcarrier_offset_hz"},
      {"picture past the line", {{"active_us", {10, 70}}}, "active_us"},
      {"picture over the sync", {{"active_us", {2, 50}}}, "active_us"},
      {"no mhz", {{"mhz", nullptr}}, "mhz"},
  };
  for (const BadScene& c : cases) {
    SCOPED_TRACE(c.what);
    json scene = ntsc_bars();
    scene.merge_patch(c.patch);
    try {
      FmVideo e(scene);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.key) + ":", 0), 0u) << e.what();
    }
  }
}

TEST(FmVideoScene, EventsRefuseWhatTheyDoNotTake) {
  FmVideo e(ntsc_bars());
  EXPECT_THROW(e.set("interlaced", false), std::invalid_argument);
  EXPECT_THROW(e.set("content", "zebra"), std::invalid_argument);
  EXPECT_THROW(e.set("standard", "SECAM"), std::invalid_argument);
  EXPECT_THROW(e.set("polarity", 2), std::invalid_argument);
  EXPECT_THROW(e.set("deviation_mhz", -1), std::invalid_argument);
}

TEST(FmVideoScene, RegistersAsFmVideo) {
  register_builtin_emitters();
  const auto types = emitter_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "fm_video"), types.end());
  EXPECT_NE(make_emitter("fm_video", ntsc_bars(), 7), nullptr);
}

TEST(FmVideoSignal, HasTheLevelsRmsAndNothingOutsideItsBand) {
  FmVideo e(ntsc_bars());
  const Samples z = render(e, 0, 1, 5795e6, 5000);
  for (const auto& s : z) ASSERT_NEAR(std::abs(s), 2048 * std::pow(10, -10 / 20.0), 1e-9);
  // 100 MHz away the window hears nothing of it.
  FmVideo far(ntsc_bars());
  const Samples none = render(far, 0, 1, 5700e6, 1000);
  for (const auto& s : none) ASSERT_EQ(s, std::complex<double>(0, 0));
}

// The same A samples whatever was rendered between, and however the
// requests cut the time.
TEST(FmVideoSignal, SamplesDependOnlyOnAirTime) {
  const int64_t a0 = 1'000'003 * 2, a1 = 37'000'000 * 2;
  const size_t n = 20000;
  FmVideo only_a(ntsc_bars());
  const Samples reference = render(only_a, a1, 1, 5795e6, n);

  FmVideo a_b_a(ntsc_bars());
  render(a_b_a, a0, 1, 5795e6, n);
  render(a_b_a, a0 + 2 * int64_t(n), 2, 5805e6, 300'000);  // another window, 20 MS/s
  EXPECT_EQ(render(a_b_a, a1, 1, 5795e6, n), reference);

  FmVideo pieces(ntsc_bars());
  render(pieces, 5'000'000, 1, 5795e6, 10);
  Samples joined;
  for (size_t done = 0, k = 1; done < n; ++k) {
    const size_t part = std::min(n - done, 97 * k * k);
    const Samples s = render(pieces, a1 + 2 * int64_t(done), 1, 5795e6, part);
    joined.insert(joined.end(), s.begin(), s.end());
    done += part;
  }
  EXPECT_EQ(joined, reference);
}

// The discriminator's reading of each sample interval equals the mean of the
// composite over that interval: the phase is the composite's exact integral,
// across edges, bursts, chroma, ramps and multibursts, at every line type.
struct IntegralCase {
  const char* name;
  json patch;
};

TEST(FmVideoSignal, PhaseIsTheExactIntegralOfTheComposite) {
  const IntegralCase cases[] = {
      {"NTSC bars, counter, marker", {{"overlays", {"counter", "field_marker"}}}},
      {"PAL bars with setup off", {{"standard", "PAL"}}},
      {"NTSC ramp with setup", {{"content", "ramp"}, {"setup", true}}},
      {"PAL diagonal", {{"standard", "PAL"}, {"content", "diagonal"}}},
      {"NTSC multiburst", {{"multiburst_mhz", 3.5}, {"multiburst_line", 1}, {"multiburst_lines", 300}}},
      {"PAL turned subcarrier off nominal",
       {{"standard", "PAL"}, {"subcarrier_deg", 90}, {"subcarrier_offset_hz", 50}, {"chroma_deg", 10}}},
      {"NTSC progressive split", {{"interlaced", false}, {"content", "split"}}},
  };
  for (const IntegralCase& c : cases) {
    SCOPED_TRACE(c.name);
    json scene = ntsc_bars();
    scene.merge_patch(c.patch);
    FmVideo e(scene);
    Composite composite(e.composite_options());
    const double h = composite.timing().line_s;
    const double dt = 1 / 40e6;
    double worst = 0;
    // Lines of every kind, each rendered as a window of its own: the
    // vertical intervals of both fields, blank and picture lines, the
    // counter in a later frame.
    const int lf = composite.lines_per_frame();
    for (int n : {0, 2, 4, 7, 12, 40, 150, lf / 2, lf / 2 + 3, lf / 2 + 6, lf / 2 + 40, lf - 1,
                  lf + 230, 2 * lf + lf / 2 + 230}) {
      const int64_t tick0 = int64_t(std::floor(n * h * 80e6 / 2)) * 2;
      const Samples z = render(e, tick0, 1, 5795e6, size_t(h / dt) + 1);
      const std::vector<double> f = discriminate(z, dt);
      for (size_t i = 0; i < f.size(); ++i) {
        // Simpson's rule on a fine grid.
        const double t0 = double(tick0) / 80e6 + double(i) * dt;
        const int m = 16;
        double sum = composite.value_at(t0) + composite.value_at(t0 + dt);
        for (int k = 1; k < m; ++k) sum += (k % 2 ? 4 : 2) * composite.value_at(t0 + k * dt / m);
        const double mean = sum / (3 * m);
        const double v = (f[i] - 5e6) / e.hz_per_unit();
        worst = std::max(worst, std::fabs(v - mean));
      }
    }
    // The fine grid itself limits the reference where the multiburst starts
    // with a kink; a wrong term of the integral would show at 1e-2.
    EXPECT_LT(worst, 2e-4);
  }
}

TEST(FmVideoSignal, PolarityAndDeviationSetTheSyncTipAndWhite) {
  struct Case {
    double deviation_mhz;
    int polarity;
  };
  for (const Case c : {Case{8, 1}, Case{8, -1}, Case{5.6, 1}, Case{3, -1}}) {
    SCOPED_TRACE(testing::Message() << c.deviation_mhz << " MHz, polarity " << c.polarity);
    json scene = ntsc_bars();
    scene["deviation_mhz"] = c.deviation_mhz;
    scene["polarity"] = c.polarity;
    scene["content"] = "flat";
    scene["rgb"] = {1, 1, 1};
    FmVideo e(scene);
    const double h = 286 / 4.5e6;
    const int64_t tick0 = int64_t(100 * h * 80e6) & ~int64_t{1};
    const std::vector<double> f = discriminate(render(e, tick0, 1, 5795e6, 2 * 2542), 1 / 40e6);
    const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
    // Sync tip to peak white is the deviation, white on the side of the polarity.
    EXPECT_NEAR(*hi - *lo, c.deviation_mhz * 1e6, 1e3);
    const double tip = c.polarity > 0 ? *lo : *hi;
    EXPECT_NEAR(tip - 5e6, -c.polarity * c.deviation_mhz * 1e6 * 0.4 / 1.4, 1e3);
  }
}

// An event changes the signal from the next rendered sample, the phase
// carrying on without a jump.
TEST(FmVideoSignal, EventsTakeEffectWithoutAPhaseJump) {
  struct Case {
    const char* key;
    json value;
  };
  const Case cases[] = {{"deviation_mhz", 4}, {"polarity", -1}, {"content", "flat"},
                        {"standard", "PAL"}};
  const double dt = 1 / 40e6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    FmVideo e(ntsc_bars());
    const int64_t t0 = 2'000'000, mid = t0 + 2 * 1000;
    Samples z = render(e, t0, 1, 5795e6, 1000);
    e.set(c.key, c.value);
    const Samples after = render(e, mid, 1, 5795e6, 200'000);
    z.insert(z.end(), after.begin(), after.end());
    const std::vector<double> f = discriminate(z, dt);
    // Across the switch the frequency stays within the signal's own swing.
    const double k = std::fabs(e.hz_per_unit());
    EXPECT_LT(std::fabs(f[999] - 5e6), 1.4 * k);
    EXPECT_LT(std::fabs(f[1000] - 5e6), 1.4 * k);
  }
  // And the change shows: half the deviation halves the sync depth.
  FmVideo e(ntsc_bars());
  e.set("deviation_mhz", 4);
  const std::vector<double> f = discriminate(render(e, 2'000'000, 1, 5795e6, 6000), dt);
  EXPECT_NEAR(*std::min_element(f.begin(), f.end()) - 5e6, -4e6 * 0.4 / 1.4, 1e3);
}

TEST(FmVideoSignal, StandardEventMovesToThatStandardsLines) {
  FmVideo e(ntsc_bars());
  render(e, 0, 1, 5795e6, 100);
  e.set("standard", "PAL");
  const double dt = 1 / 40e6;
  const int64_t t0 = 2000 * 5120;  // PAL line 2000
  const std::vector<double> f = discriminate(render(e, t0, 1, 5795e6, 2600 * 3), dt);
  std::vector<double> edges;
  const double half = 5e6 - e.hz_per_unit() * 0.75 * 3.0 / 7;
  for (size_t i = 1; i < f.size(); ++i) {
    if (f[i - 1] >= half && f[i] < half) edges.push_back(double(i) * dt);
  }
  ASSERT_GE(edges.size(), 2u);
  EXPECT_NEAR(edges[1] - edges[0], 64e-6, 1e-8);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Power share of the window's band [lo, hi) Hz in a spectrum of the samples.
double band_share(const Samples& z, double fs, double lo, double hi) {
  const size_t size = 1024;
  Fft fft(size);
  std::vector<double> power(size, 0.0);
  std::vector<std::complex<double>> x(size);
  for (size_t at = 0; at + size <= z.size(); at += size) {
    for (size_t k = 0; k < size; ++k) {
      const double w = 0.5 - 0.5 * std::cos(2 * probe::kPi * double(k) / size);  // Hann
      x[k] = z[at + k] * w;
    }
    fft.forward(x.data());
    for (size_t k = 0; k < size; ++k) power[k] += std::norm(x[k]);
  }
  double in = 0, all = 0;
  for (size_t k = 0; k < size; ++k) {
    const double f = (k < size / 2 ? double(k) : double(k) - double(size)) * fs / size;
    all += power[k];
    if (f >= lo && f < hi) in += power[k];
  }
  return in / all;
}

// A carrier near the window's edge: what lies beyond half the window rate
// is cut, not folded onto the other side of the band.
TEST(FmVideoSignal, AWindowThatCutsTheSignalFoldsNothingBack) {
  for (int shift : {1, 2}) {
    const double fs = 80e6 / (1 << shift);
    SCOPED_TRACE(fs);
    FmVideo e(ntsc_bars());
    const double centre = 5800e6 - 0.45 * fs;  // carrier 0.45 fs above the centre
    const Samples z = render(e, 0, shift, centre, 64 * 1024);  // from the stream start
    // The signal reaches from about 7 MHz below its carrier to 13 MHz above.
    EXPECT_LT(band_share(z, fs, -0.5 * fs, 0.45 * fs - 8e6), 1e-4);
    EXPECT_GT(band_share(z, fs, 0.45 * fs - 3e6, 0.5 * fs), 0.3);
  }
}

}  // namespace
}  // namespace sim
