#pragma once
// What a scan found: the pilot list, merged, ordered and cleared of images.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "receiver/scan/kind.h"

namespace zk {

// One transmitter found by a scan.
struct Pilot {
  double mhz = 0;
  Kind kind = Kind::analog;
  std::string name;  // channel name, "" when no channel is near
  std::string std;   // "NTSC", "PAL" or "HDZero"
  float snr = 0;     // dB over the floor
  float lock = 0;    // analog: share of recent lines with a sync, 0..1
  float evm = 0;     // HDZero: the front end's quality figure, dB
  int32_t band = 0;  // HDZero: 0 wide, 1 narrow
  int64_t t_ms = 0;  // zk::now_ms() when found or last seen
};

// A pilot dropped as an image of a stronger one.
struct PilotCopy {
  double copy_mhz = 0;
  double source_mhz = 0;
};

// The scan's pilot list, strongest first. The controller changes and reads it
// under its state lock.
class Pilots {
 public:
  std::vector<PilotCopy> add(std::vector<Pilot> const& found, double preferred_mhz);
  void merge(std::vector<Pilot> const& found);
  std::vector<PilotCopy> drop_copies(double preferred_mhz);
  // What to watch when the scan ends; an MHz of 0 means go idle.
  std::pair<Kind, double> watch_after_scan(double preferred_mhz, Kind kind) const;

  std::vector<Pilot> list;
};

}  // namespace zk
