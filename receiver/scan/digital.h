#pragma once
// Recognition of wide digital downlinks in sweep steps: DJI by its 2.5 ms
// frame, HDZero in the wide and the narrow band, and other digital signals.

#include <cstdint>
#include <vector>

#include "receiver/scan/band_map.h"
#include "receiver/scan/step_grid.h"

namespace zk {

enum class DigitalKind : int32_t {
  none = 0,
  hdzero = 1,
  hdzero_narrow = 2,
  dji = 3,
  digital = 4,
};

char const* digital_code(DigitalKind kind);
char const* digital_label(DigitalKind kind);

struct DigitalSignal {
  double centre = 0;  // Hz, absolute
  double width = 0;   // Hz
  float level = 0;    // dB over the step floor
  DigitalKind kind = DigitalKind::none;
  int64_t t_ms = 0;   // last seen; 0 as a step produces it
};

// Share of the time the middle 80 % of [lo, hi] (offsets from the grid's
// centre) carries power; 0 when that middle holds no grid position.
float band_duty(StepGrid const& grid, double lo_hz, double hi_hz);
// Its on/off period between 1 and 4 ms, in s; 0 when none is found.
double tdd_frame(StepGrid const& grid, double lo_hz, double hi_hz);

// The decision table, on a region in absolute frequencies.
DigitalKind judge(WideRegion const& region);

// Kept from step to step so that a signal cut by the edge of one step is
// joined with its other half in the next.
class DigitalScan {
 public:
  std::vector<DigitalSignal> step(std::vector<float> const& levels, StepGrid const& grid,
                                  double centre_hz, double half_span_hz);

  std::vector<WideRegion> previous;  // last step's regions, absolute
  double previous_centre = 0;
};

// What was recognised, in the order added, with last-seen times.
class DigitalMap {
 public:
  void add(std::vector<DigitalSignal> const& found, int64_t t_ms);
  void forget(double lo_hz, double hi_hz, int64_t before_ms);

  std::vector<DigitalSignal> signals;
};

// The signal within 4 MHz of the carrier whose width is within a factor of
// two of the carrier's, nearest first; null when none.
DigitalSignal const* digital_for(std::vector<DigitalSignal> const& signals, Carrier const& carrier);

}  // namespace zk
