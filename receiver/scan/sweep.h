#pragma once
// The sweep: the step centres of each pass, and the analysis of each
// captured step into what the band picture takes in.

#include <complex>
#include <cstdint>
#include <vector>

#include "receiver/scan/digital.h"
#include "receiver/scan/psd.h"
#include "receiver/scan/step_grid.h"
#include "receiver/scan/wifi.h"

namespace zk {

class Sweep {
 public:
  // Orders the two ends and clamps them to 5300..6000 MHz; a new count of passes.
  void start(double a_hz, double b_hz);
  // Centres 30 MHz apart on the 5 MHz grid; the two parities interleave half
  // a step apart. Never empty.
  static std::vector<double> plan(double lo_hz, double hi_hz, int parity);

  double lo = 5300e6;
  double hi = 6000e6;
  int32_t parity = 0;
  uint64_t passes = 0;
};

// What one sweep step found.
struct StepFindings {
  double centre = 0;
  double rate = 0;
  double half_span = 0;
  std::vector<float> levels;  // 1024 smoothed levels, lowest frequency first
  std::vector<DigitalSignal> digital;
  BurstStep bursts;
};

// The per-step analysers, kept from step to step; runs on the dsp thread
// without the state lock.
class StepAnalysers {
 public:
  StepAnalysers();

  StepFindings step(std::vector<std::complex<float>> const& iq, double rate, double centre_hz,
                    double half_span_hz);

  Psd psd;
  StepGrid grid;
  // Public so that a sweep's start can empty the regions it carries
  // (digital.previous): a new sweep must not join stale halves.
  DigitalScan digital;
};

}  // namespace zk
