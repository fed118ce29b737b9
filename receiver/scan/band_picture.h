#pragma once
// What sweeps and scans saw over 5300-6000 MHz, and the spectrum JSON text
// the application draws from it.

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/scan/band_map.h"
#include "receiver/scan/digital.h"
#include "receiver/scan/sweep.h"
#include "receiver/scan/wifi.h"

namespace zk {

// One entry of the JSON "signals" list.
struct Signal {
  double lo = 0;  // Hz
  double hi = 0;  // Hz
  std::string kind;
  std::string label;
  bool active = false;
};

// The controller holds its state lock around every call; json() runs on the
// thread that asks for the text, the rest on the dsp thread.
class BandPicture {
 public:
  BandPicture();

  // Forgets what the range has not shown for 60 s.
  void sweep_started(double lo_hz, double hi_hz, int64_t t_ms);
  void add(StepFindings const& findings, int64_t t_ms);
  // A scan step's smoothed first-look levels.
  void add_levels(std::vector<float> const& levels, double rate, double centre_hz, double half_span_hz,
                  int64_t t_ms);

  std::string json(double lo_hz, double hi_hz, double at_hz, double at_width_hz, uint64_t sweeps) const;

  BandMap map;
  DigitalMap digital;
  double lo = 5300e6;
  double hi = 6000e6;
  WifiWatch wifi;
};

}  // namespace zk
