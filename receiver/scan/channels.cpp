/*
 * Builds the analog channel table on first use and looks up the channel nearest to a frequency in
 * it.
 */
#include "receiver/scan/channels.h"

#include <cmath>

namespace zk {

std::vector<FpvChannel> const& fpv_channels() {
  static const std::vector<FpvChannel> table = [] {
    struct Band {
      char letter;
      double mhz[8];
    };
    static constexpr Band kBands[] = {
        {'A', {5865, 5845, 5825, 5805, 5785, 5765, 5745, 5725}},
        {'B', {5733, 5752, 5771, 5790, 5809, 5828, 5847, 5866}},
        {'E', {5705, 5685, 5665, 5645, 5885, 5905, 5925, 5945}},
        {'F', {5740, 5760, 5780, 5800, 5820, 5840, 5860, 5880}},
        {'R', {5658, 5695, 5732, 5769, 5806, 5843, 5880, 5917}},
        {'L', {5362, 5399, 5436, 5473, 5510, 5547, 5584, 5621}},
    };
    std::vector<FpvChannel> out;
    for (auto const& b : kBands) {
      for (int i = 0; i < 8; ++i) {
        out.push_back({std::string(1, b.letter) + std::to_string(i + 1), b.mhz[i]});
      }
    }
    return out;
  }();
  // Built once and then left alone, so the pointers nearest_channel hands out stay valid while the
  // program runs.
  return table;
}

FpvChannel const* nearest_channel(double mhz, double tolerance_mhz) {
  double best = tolerance_mhz;
  FpvChannel const* found = nullptr;
  for (char band : {'R', 'F', 'A', 'B', 'E', 'L'}) {
    for (auto const& ch : fpv_channels()) {
      if (ch.name[0] != band) continue;
      const double d = std::fabs(ch.mhz - mhz);
      // R7 and F8 both sit at 5880 MHz: for 5881, R7 sets best to 1, and F8, also 1 away, is not
      // below 0.99, so R7 stays.
      if (d < best - 0.01) {
        found = &ch;
        best = d;
      }
    }
  }
  return found;
}

}  // namespace zk
