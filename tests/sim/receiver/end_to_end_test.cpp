// End to end without the decoder: a PAL "bars75" transmitter on the
// synthetic air, streamed by the simulated receiver, unpacked by the
// controller's own bank-word conversion (what zk::Radio::unpack runs) and
// demodulated by a plain discriminator,
// must still be the composite signal the transmitter sent: line timing,
// field length, vertical interval, burst and bars.

#include "receiver/bank_word.h"
#include "sampler/receiver.h"
#include "sim/air/scene.h"
#include "sim/receiver/control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDt = 25e-9;               // 40 MS/s
constexpr double kLineS = 64e-6;
constexpr double kSync = -3.0 / 7.0;        // sync tip, blanking 0, white 1
constexpr double kHzPerUnit = 8e6 / (1 - kSync);  // 8 MHz from sync tip to white
constexpr double kOffsetHz = 8e6;           // carrier above the window centre
constexpr double kFscHz = 4'433'618.75;

// v(t) after the discriminator; v[k] is the mean over the sample interval
// ending at sample k, so it belongs to time (k - 0.5) dt.
struct Trace {
  std::vector<double> v;
  double time(size_t k) const { return (double(k) - 0.5) * kDt; }
  size_t index(double t) const { return size_t(std::lround(t / kDt + 0.5)); }
};

Trace stream_pal_bars(size_t banks) {
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_scene(sim::Scene::parse(nlohmann::json::parse(R"({
    "seed": 11,
    "noise_db": -70,
    "emitters": [{"type": "fm_video", "mhz": 5658, "standard": "PAL", "content": "bars75", "level_db": -30}]
  })")));
  control.set_pacing(sim::Pacing::stepped);

  wsdr::RxSettings s;
  s.freq_hz = 5'658'000'000.0;
  s.centre_hz = 5'650'000'000.0;  // the whole swing on one side of the DC notch
  s.rate_sel = 1;
  s.gain_db = 15;
  wsdr::Receiver receiver(nullptr);
  receiver.open(0xB812, s, -1, "", -1);

  std::vector<std::complex<float>> iq;
  std::complex<float> previous{1, 0};
  Trace trace;
  std::mutex mutex;
  bool meta_ok = true;
  receiver.start([&](const uint8_t* data, size_t length, const wsdr::BankMeta& meta) {
    iq.resize(length / zk::bank_word::kBytes);
    zk::bank_word::unpack(data, iq.size(), zk::bank_word::Path::A, iq.data());
    std::lock_guard<std::mutex> lock(mutex);
    meta_ok = meta_ok && meta.shift_hz == kOffsetHz && meta.fs == 40e6;
    for (const std::complex<float>& z : iq) {
      const std::complex<double> turn = std::complex<double>(z) * std::conj(std::complex<double>(previous));
      trace.v.push_back((std::arg(turn) / (2 * kPi * kDt) - kOffsetHz) / kHzPerUnit);
      previous = z;
    }
  });
  EXPECT_TRUE(control.step(banks));
  receiver.close();
  control.reset();
  EXPECT_TRUE(meta_ok);
  trace.v[0] = trace.v[1];  // the first sample had nothing before it
  return trace;
}

struct Pulse {
  double lead = 0;   // 50 % point of the falling edge, s
  double width = 0;  // s, between the 50 % points
};

// Sync pulses: stretches below half the sync level lasting at least 1 us;
// the chroma of a saturated bar dips that deep for a few ns per cycle.
std::vector<Pulse> find_pulses(const Trace& t) {
  const double half = kSync / 2;
  std::vector<Pulse> out;
  double lead = -1;
  for (size_t k = 1; k < t.v.size(); ++k) {
    const double a = t.v[k - 1], b = t.v[k];
    const double at = t.time(k - 1) + (half - a) / (b - a) * kDt;
    if (a >= half && b < half) lead = at;
    if (a < half && b >= half && lead >= 0) {
      if (at - lead >= 1e-6) out.push_back({lead, at - lead});
      lead = -1;
    }
  }
  return out;
}

// Least squares of v = y + a sin(theta) + b cos(theta), theta = 2 pi fsc t,
// over [from, to]; a and b corrected for the discriminator's averaging.
struct Fit {
  double y = 0, a = 0, b = 0;
};

Fit fit(const Trace& t, double from, double to) {
  double m[3][3] = {}, r[3] = {};
  for (size_t k = t.index(from); k <= t.index(to) && k < t.v.size(); ++k) {
    const double th = 2 * kPi * kFscHz * t.time(k);
    const double basis[3] = {1, std::sin(th), std::cos(th)};
    for (int i = 0; i < 3; ++i) {
      r[i] += basis[i] * t.v[k];
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
    }
  }
  // Gaussian elimination on the 3 x 3 normal equations.
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      const double f = m[j][i] / m[i][i];
      for (int c = i; c < 3; ++c) m[j][c] -= f * m[i][c];
      r[j] -= f * r[i];
    }
  }
  double x[3];
  for (int i = 2; i >= 0; --i) {
    double s = r[i];
    for (int c = i + 1; c < 3; ++c) s -= m[i][c] * x[c];
    x[i] = s / m[i][i];
  }
  const double x_avg = kPi * kFscHz * kDt;
  const double gain = std::sin(x_avg) / x_avg;
  return {x[0], x[1] / gain, x[2] / gain};
}

class SimReceiverEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trace_ = new Trace(stream_pal_bars(330));  // 69 ms: more than 1,000 lines and three fields
    pulses_ = new std::vector<Pulse>(find_pulses(*trace_));
  }
  static void TearDownTestSuite() {
    delete trace_;
    delete pulses_;
  }
  static std::vector<Pulse> of_width(double lo_us, double hi_us) {
    std::vector<Pulse> out;
    for (const Pulse& p : *pulses_) {
      if (p.width > lo_us * 1e-6 && p.width < hi_us * 1e-6) out.push_back(p);
    }
    return out;
  }
  // First broad pulse of each vertical interval.
  static std::vector<double> field_marks() {
    std::vector<double> out;
    double last = -1;
    for (const Pulse& p : of_width(20, 30)) {
      if (last < 0 || p.lead - last > 10 * kLineS) out.push_back(p.lead);
      last = p.lead;
    }
    return out;
  }

  static Trace* trace_;
  static std::vector<Pulse>* pulses_;
};

Trace* SimReceiverEndToEnd::trace_ = nullptr;
std::vector<Pulse>* SimReceiverEndToEnd::pulses_ = nullptr;

TEST_F(SimReceiverEndToEnd, LinePeriodOverAThousandLines) {
  const std::vector<Pulse> syncs = of_width(4.4, 5.0);
  ASSERT_GT(syncs.size(), 1000u);
  // Regression of sync time on line number.
  const double t0 = syncs.front().lead;
  double sn = 0, st = 0, snn = 0, snt = 0;
  for (const Pulse& p : syncs) {
    const double n = std::round((p.lead - t0) / kLineS);
    sn += n;
    st += p.lead - t0;
    snn += n * n;
    snt += n * (p.lead - t0);
  }
  const double count = double(syncs.size());
  const double period = (count * snt - sn * st) / (count * snn - sn * sn);
  EXPECT_NEAR(period, kLineS, 1e-9);
  for (const Pulse& p : syncs) EXPECT_NEAR(p.width, 4.7e-6, 30e-9);
}

TEST_F(SimReceiverEndToEnd, FieldsOf312AndAHalfLinesWithTheirVerticalInterval) {
  const std::vector<double> marks = field_marks();
  ASSERT_GE(marks.size(), 3u);
  for (size_t i = 1; i < marks.size(); ++i) {
    EXPECT_NEAR((marks[i] - marks[i - 1]) / kLineS, 312.5, 1e-3);
  }
  int checked = 0;
  for (double mark : marks) {
    // 5 equalising, 5 broad, 5 equalising pulses at half-line spacing.
    std::vector<Pulse> around;
    for (const Pulse& p : *pulses_) {
      if (p.lead > mark - 5.25 * kLineS / 2 && p.lead < mark + 9.25 * kLineS / 2) around.push_back(p);
    }
    if (mark - 3 * kLineS < 0 || mark + 6 * kLineS > trace_->v.size() * kDt) continue;
    ASSERT_EQ(around.size(), 15u);
    ++checked;
    for (size_t i = 0; i < 15; ++i) {
      const double want = i >= 5 && i < 10 ? kLineS / 2 - 4.7e-6 : 2.35e-6;
      EXPECT_NEAR(around[i].width, want, 30e-9) << i;
      if (i > 0) {
        EXPECT_NEAR(around[i].lead - around[i - 1].lead, kLineS / 2, 30e-9) << i;
      }
    }
  }
  EXPECT_GE(checked, 2);
}

TEST_F(SimReceiverEndToEnd, BurstAndBars) {
  const std::vector<double> marks = field_marks();
  ASSERT_FALSE(marks.empty());
  const std::vector<Pulse> syncs = of_width(4.4, 5.0);
  struct Bar {
    double r, g, b;
  } bars[8] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  double y_sum[8] = {}, u_sum[8] = {}, v_sum[8] = {};
  int lines = 0;
  int previous_sign = 0;
  for (const Pulse& p : syncs) {
    // Picture lines well inside the first field after the first mark.
    if (p.lead < marks[0] + 40 * kLineS || p.lead > marks[0] + 70 * kLineS) continue;
    const double t = p.lead;
    const Fit burst = fit(*trace_, t + 6.0e-6, t + 7.4e-6);
    const double amplitude = std::hypot(burst.a, burst.b);
    const double angle = std::atan2(burst.b, burst.a) * 180 / kPi;
    EXPECT_NEAR(amplitude, 3.0 / 14.0, 0.01);
    // +V lines carry the burst at 135 degrees, -V lines at 225 degrees.
    const int sign = angle > 0 ? 1 : -1;
    EXPECT_NEAR(std::fabs(angle), 135.0, 2.0);
    if (previous_sign != 0) {
      EXPECT_EQ(sign, -previous_sign) << "the PAL switch alternates line by line";
    }
    previous_sign = sign;
    const double bar_s = (kLineS - 1.5e-6 - 10.5e-6) / 8;
    for (int i = 0; i < 8; ++i) {
      const double start = t + 10.5e-6 + i * bar_s;
      const Fit f = fit(*trace_, start + bar_s / 4, start + 3 * bar_s / 4);
      y_sum[i] += f.y;
      u_sum[i] += f.a;
      v_sum[i] += sign * f.b;
    }
    ++lines;
  }
  ASSERT_GE(lines, 20);
  for (int i = 0; i < 8; ++i) {
    const double r = 0.75 * bars[i].r, g = 0.75 * bars[i].g, b = 0.75 * bars[i].b;
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    EXPECT_NEAR(y_sum[i] / lines, y, 0.01) << "bar " << i;
    EXPECT_NEAR(u_sum[i] / lines, 0.492 * (b - y), 0.01) << "bar " << i;
    EXPECT_NEAR(v_sum[i] / lines, 0.877 * (r - y), 0.01) << "bar " << i;
  }
}

}  // namespace
