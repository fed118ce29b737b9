#pragma once
// The HDZero watch pipeline as the controller sees it.
//
// Stand-in for a later step: the records the controller keeps and writes
// (settings, set-up, status) are here; the pipeline itself, its threads and
// its decoding come with the HDZero watch. The controller never builds one
// until then.

#include "hdz/osd_painter.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace zk {

class HdzWatch {
 public:
  struct Setup {
    double shift_hz = 0;
    int antennas = 0;  // 0 path A, 1 combine A and B, 2 the better of the two
    bool fast_cores = true;
    int band = 0;      // hdz::Band
  };

  // Owned by the controller; every watch reads it for its whole life.
  struct Settings {
    OsdPainter painter;
    std::atomic<bool> show_osd{true};
    int pin_cpu = -1;
    std::atomic<bool> low_latency{false};
  };

  // A snapshot for the status JSON and the periodic log line. Stand-in for
  // a later step: only the empty status of a watch that has not locked.
  struct Status {
    int antennas = 0;
    int band = 0;
    int active = -1;
    uint64_t switches = 0;
    double level = 0, level_a = 0, level_b = 0;
    float fps = 0;
    int64_t frame_age_ms = -1;
    double load_b = 0, load_fe = 0, load_eq = 0, load_decode = 0;
    uint64_t fe_dropped = 0, eq_dropped = 0, decode_dropped = 0;

    // Appends the HDZero members to a JSON object the caller has opened.
    std::ostream& json(std::ostream& out) const {
      out << ",\"decode_load\":0"
          << ",\"video\":{\"locked\":false,\"holding\":false,\"lock\":0,\"std\":\"HDZero 720p60\",\"rate\":0,"
             "\"fps\":0,\"acquisitions\":0,\"losses\":0,\"rephases\":0,\"colour\":true,\"evm_db\":0}"
          << ",\"antennas\":{\"diversity\":\"" << (antennas == 1 ? "combine" : antennas == 2 ? "best" : "off")
          << "\",\"active\":0,\"snr_a\":0,\"snr_b\":0}"
          << ",\"hdz\":{\"locked\":false,\"mode\":\"720p60\",\"decoded\":true,\"held\":0,\"band\":"
          << (band == 1 ? 17 : 27) << ",\"frames\":0,\"dropped\":0,\"fps\":0,\"frame_age_ms\":-1}"
          << ",\"link\":{\"packets\":0,\"bad\":0,\"fc\":\"\",\"cols\":0,\"rows\":0}";
      return out;
    }

    std::string log() const {
      char text[128];
      std::snprintf(text, sizeof text, "antennas %d, searching 720p60", antennas == 0 ? 1 : 2);
      return text;
    }
  };

  HdzWatch(HdzWatch const&) = delete;
  HdzWatch& operator=(HdzWatch const&) = delete;

  Status status() const { return Status{}; }

  Setup setup;
};

}  // namespace zk
