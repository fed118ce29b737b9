#pragma once
// The HDZero channels a scan tries after its analog steps, and one try.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdz/modes.h"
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

// The try rule on the band-map levels of one channel's +-10 MHz (-1000 for
// unknown): worth a try when nothing is known there, or when at least 60 %
// of what is known stands 6 dB or more over the floor.
bool hdz_worth_trying(std::vector<float> const& levels);

// The band a try runs in, from the two prefix scores of its capture.
hdz::Band hdz_try_band(double wide_score, double narrow_score);

// A capture in whole 12-bit counts as the HDZero front end's interleaved
// 16-bit I/Q (counts x 16).
std::vector<int16_t> hdz_try_samples(std::vector<std::complex<float>> const& iq);

}  // namespace zk
