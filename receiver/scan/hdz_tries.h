#pragma once
// The HDZero channels a scan tries after its analog steps, and one try.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "receiver/scan/band_map.h"
#include "receiver/scan/pilots.h"

namespace zk {

struct HdzTry {
  std::string name;  // as in kHdzChannels
  double hz = 0;
  float level = 0;   // median of the channel's known band-map levels, dB
};

// The channels worth trying, in the order of kHdzChannels.
std::vector<HdzTry> hdz_tries(BandMap const& map);

// Runs an HDZero front end over one try's capture; a pilot when it locked.
std::optional<Pilot> try_hdz(HdzTry const& t, std::vector<std::complex<float>> const& iq, double centre_hz,
                             int64_t t_ms);

}  // namespace zk
