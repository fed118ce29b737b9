#pragma once
// The video scan's walk: the fixed plan with its extra steps for signals cut
// by a step's edge, and the capture of one step's samples from the banks.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "receiver/scan/step_signals.h"

namespace zk {

class ScanPlan {
 public:
  // A cut signal in absolute frequency.
  struct Part {
    double low = 0;
    double high = 0;
    bool high_edge = false;  // cut by its step's upper edge: low is the real end
    float level = 0;
  };
  struct Extra {
    double centre = 0;
    double low = 0;   // 0 when no step saw the low end
    double high = 0;  // 0 when no step saw the high end
    float level = 0;
  };

  // 5652..5932 MHz, then 5370..5630 MHz, 20 MHz apart: the upper band first.
  static std::vector<double> plan();
  static std::vector<double> hz_of(std::vector<Extra> const& extras);
  static Extra one_end(Part const& part);

  // Resets the plan for a new scan and returns its centres.
  std::vector<double> start();
  // The extra steps to walk right after the step just analysed.
  std::vector<Extra> step(double centre_hz, std::vector<Hump> const& humps,
                          std::vector<CutSignal> const& cuts);

  bool covered(Part const& part) const;
  void give(Extra const& extra, std::vector<Extra>& out);

  std::vector<double> steps;
  size_t handled = 0;
  size_t pending_extras = 0;
  std::vector<std::pair<double, double>> seen_spans;
  std::vector<double> extra_centres;  // every extra given in this scan
  std::vector<Part> carried;
};

// One 16-bit I/Q pair of a capture, I first.
struct Iq16 {
  int16_t i = 0;
  int16_t q = 0;
};

// The list of step centres being walked and the capture of the current step.
// Written and read by the controller on its dsp thread.
struct Steps {
  void start(std::vector<double> list, size_t samples_per_step);
  void insert(std::vector<double> const& list);
  bool next();
  // Feeds one bank; true once the capture holds at least the target.
  bool take(std::vector<std::complex<float>> const& iq, uint64_t seq, uint32_t generation,
            double centre_hz);
  std::vector<std::complex<float>> iq() const;

  std::vector<double> centres;
  size_t index = 0;
  size_t samples_per_step = 0;
  size_t target = 0;
  int settle = -1;  // banks still to skip; -1 before the first bank of a step
  int restarts = 0;
  uint64_t last_seq = 0;
  uint32_t last_gen = 0;
  double capture_centre = 0;
  std::vector<Iq16> capture;
  // Samples of the current step past the target, kept so that a target
  // raised afterwards still gets the stream without a hole.
  std::vector<Iq16> rest;
};

}  // namespace zk
