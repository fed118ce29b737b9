#pragma once
// Wi-Fi recognition: bursts per 20 MHz channel in a step, a slowly decaying
// picture of them over the band, and a memory of recognised channels.

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/scan/band_map.h"
#include "receiver/scan/step_grid.h"

namespace zk {

struct BurstStep {
  struct Bin {
    double hz = 0;    // absolute
    float peak = 0;   // highest 16-row mean over the step, over noise
    float share = 0;  // share of 16-row blocks over 4 x noise
  };
  struct Channel {
    int channel = 0;
    int bursts = 0;  // 0..2 blocks holding a wide, flat burst
    int quiet = 0;   // blocks in which the channel was nearly idle
    float level = 0; // dB over noise
  };
  std::vector<Bin> bins;          // ascending
  std::vector<Channel> channels;  // in channel order
};

BurstStep measure_bursts(StepGrid const& grid, double centre_hz, double half_hz);

// One recognised 20 MHz channel.
struct Wifi {
  int channel = 0;
  double mhz = 0;
  float level = 0;
  bool active = false;
};

// One network: adjacent channels of a 40, 80 or 160 MHz network joined.
struct WifiNet {
  int first = 0;
  int last = 0;
  double lo_mhz = 0;
  double hi_mhz = 0;
  bool active = false;

  std::string label() const;
};

std::vector<WifiNet> group_wifi(std::vector<Wifi> const& list);
WifiNet const* wifi_for(std::vector<WifiNet> const& nets, Carrier const& c);

class WifiWatch {
 public:
  struct Memory {
    Wifi wifi;
    int64_t seen_ms = 0;
  };
  struct State {
    State(double start_hz, double stop_hz, double step_hz);
    TimedBins grid;
    std::vector<float> peak;       // decaying peak of the peak ratio
    std::vector<float> share;      // running average of the busy share
    std::vector<float> top_share;  // busy share of the last update
    std::vector<Memory> memory;
    int64_t last_add_ms = 0;
  };

  WifiWatch(double start_hz, double stop_hz, double step_hz);
  ~WifiWatch();

  // lo, hi: the sweep range; carriers: those of the band map over it.
  void add(BurstStep const& step, double lo_hz, double hi_hz, std::vector<Carrier> const& carriers,
           int64_t t_ms);
  void forget(double lo_hz, double hi_hz, int64_t before_ms);
  std::vector<WifiNet> networks(double lo_hz, double hi_hz) const;

  State state;
};

}  // namespace zk
