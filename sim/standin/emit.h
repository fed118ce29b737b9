#pragma once
// Writes the stand-in data as C++ sources, one translation unit per array,
// grouped by the library that compiles them in.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/standin/standin.h"

namespace sim::standin {

struct Source {
  std::string name;  // file name
  std::string text;
};

// Groups: "jaguar2" (driver: firmware, PHY tables, limit table), "jaguar3"
// (driver: the RTL8822C / RTL8822E firmware, PHY tables, power-by-rate
// table and IQ calibration program), "wsdr"
// (sampler: chip-side images, entry stub, stored digests), "sim_chip" (the
// emulated chip: digests and sizes of what it recognises at CPU enable).
// Throws std::invalid_argument for another group.
std::vector<Source> sources(StandIn const& s, uint64_t seed, std::string const& group);

}  // namespace sim::standin
