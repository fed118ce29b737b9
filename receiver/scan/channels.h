#pragma once
// The FPV channel plan as the scan and the recognisers use it.

#include <array>
#include <string>
#include <vector>

namespace zk {

struct FpvChannel {
  std::string name;  // band letter and number, "A1" .. "L8"
  double mhz = 0;
};

// The 48 analog channels, bands A, B, E, F, R, L of eight each.
std::vector<FpvChannel> const& fpv_channels();

// The channel nearest mhz, searching the bands in the order R, F, A, B, E, L
// and taking a channel only when it is more than 0.01 MHz nearer than the
// best so far, so that of channels equally far the one met first wins;
// null when none lies more than 0.01 MHz inside the tolerance.
FpvChannel const* nearest_channel(double mhz, double tolerance_mhz);

struct HdzChannel {
  char const* name;
  double hz;
};

inline constexpr std::array<HdzChannel, 20> kHdzChannels = {{
    {"L1", 5362e6}, {"L2", 5399e6}, {"L3", 5436e6}, {"L4", 5473e6}, {"L5", 5510e6},
    {"L6", 5547e6}, {"L7", 5584e6}, {"L8", 5621e6}, {"R1", 5658e6}, {"R2", 5695e6},
    {"E1", 5705e6}, {"R3", 5732e6}, {"F1", 5740e6}, {"F2", 5760e6}, {"R4", 5769e6},
    {"F4", 5800e6}, {"R5", 5806e6}, {"R6", 5843e6}, {"R7", 5880e6}, {"R8", 5917e6},
}};

}  // namespace zk
