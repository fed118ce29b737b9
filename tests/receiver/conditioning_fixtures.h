#pragma once
// Small signal generators and measures shared by the conditioning tests.

#include "receiver/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace zk::test {

using cf = std::complex<float>;

// Log lines reach the test through this sink while an instance lives.
class LogLines {
 public:
  LogLines() {
    lines().clear();
    zk::set_log_sink(&sink);
  }
  ~LogLines() { zk::set_log_sink(nullptr); }
  LogLines(LogLines const&) = delete;
  LogLines& operator=(LogLines const&) = delete;

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (auto const& [level, text] : lines()) out.push_back(text);
    return out;
  }
  std::vector<std::string> at(zk::LogLevel want) const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (auto const& [level, text] : lines()) {
      if (level == want) out.push_back(text);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex());
    lines().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<zk::LogLevel, std::string>>& lines() {
    static std::vector<std::pair<zk::LogLevel, std::string>> l;
    return l;
  }
  static void sink(zk::LogLevel level, char const* text) {
    if (level == zk::kDebug) return;
    std::lock_guard lock(mutex());
    lines().emplace_back(level, text);
  }
};

// Relative spread of the envelope: standard deviation of |x| over its mean.
inline double envelope_spread(std::span<cf const> x) {
  double s = 0, s2 = 0;
  for (auto v : x) {
    const double m = std::abs(std::complex<double>(v));
    s += m;
    s2 += m * m;
  }
  const double n = static_cast<double>(x.size());
  const double mean = s / n;
  return std::sqrt(std::max(0.0, s2 / n - mean * mean)) / mean;
}

// Carrier-to-noise of a constant-envelope carrier in Gaussian noise, dB:
// E|x|^2 = S + N and E|x|^4 = S^2 + 4SN + 2N^2 give S^2 = 2P^2 - M.
inline double carrier_to_noise_db(std::span<cf const> x) {
  std::complex<double> mean;
  for (auto v : x) mean += std::complex<double>(v);
  mean /= static_cast<double>(x.size());
  double p = 0, m = 0;
  for (auto v : x) {
    const double q = std::norm(std::complex<double>(v) - mean);
    p += q;
    m += q * q;
  }
  p /= static_cast<double>(x.size());
  m /= static_cast<double>(x.size());
  const double s = std::sqrt(std::max(0.0, 2 * p * p - m));
  return 10 * std::log10(s / std::max(p - s, 1e-12));
}

// An FM carrier whose frequency wanders like video: offset_hz plus a few
// incommensurate tones of deviation, amplitude in counts.
class FmSource {
 public:
  FmSource(double rate_hz, double offset_hz, double amplitude, double deviation_hz = 4e6)
      : rate_(rate_hz), offset_(offset_hz), amplitude_(amplitude), deviation_(deviation_hz) {}

  std::complex<double> next() {
    const double t = static_cast<double>(n_++) / rate_;
    const double tw = 2 * std::numbers::pi;
    const double f = offset_ + deviation_ * (0.55 * std::sin(tw * 15734.264 * t) +
                                             0.3 * std::sin(tw * 1.1e6 * t + 0.3) +
                                             0.15 * std::sin(tw * 3.58e6 * t + 1.1));
    phase_ += tw * f / rate_;
    if (phase_ > 1e4) phase_ = std::fmod(phase_, tw);
    return std::polar(amplitude_, phase_);
  }

 private:
  double rate_, offset_, amplitude_, deviation_;
  double phase_ = 0;
  uint64_t n_ = 0;
};

// The adapter's DC blocker: y[n] = x[n] - x[n-1] + (1 - 1/(tau fs)) y[n-1].
class DcBlocker {
 public:
  DcBlocker(double tau_s, double rate_hz) : pole_(1 - 1 / (tau_s * rate_hz)) {}
  std::complex<double> operator()(std::complex<double> x) {
    const std::complex<double> y = x - prev_x_ + pole_ * prev_y_;
    prev_x_ = x;
    prev_y_ = y;
    return y;
  }

 private:
  double pole_;
  std::complex<double> prev_x_, prev_y_;
};

inline cf to_counts(std::complex<double> v) {
  auto c = [](double x) { return static_cast<float>(std::clamp(std::round(x), -2048.0, 2047.0)); };
  return {c(v.real()), c(v.imag())};
}

class Noise {
 public:
  explicit Noise(uint32_t seed, double rms) : gen_(seed), dist_(0.0, rms / std::sqrt(2.0)) {}
  std::complex<double> next() { return {dist_(gen_), dist_(gen_)}; }

 private:
  std::mt19937 gen_;
  std::normal_distribution<double> dist_;
};

// Each test runs in a scratch folder of its own, holding an empty "rec"
// folder for recordings, and leaves no trace.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("cond_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "rec");
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

}  // namespace zk::test
