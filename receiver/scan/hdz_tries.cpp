#include "receiver/scan/hdz_tries.h"

namespace zk {

// STAND-IN until the HDZero receiver is in the build: no channel is tried,
// so every scan ends after its analog steps.
std::vector<HdzTry> hdz_tries(BandMap const& /*map*/) {
  return {};
}

// STAND-IN until the HDZero receiver is in the build: no try locks.
std::optional<Pilot> try_hdz(HdzTry const& /*t*/, std::vector<std::complex<float>> const& /*iq*/,
                             double /*centre_hz*/, int64_t /*t_ms*/) {
  return std::nullopt;
}

}  // namespace zk
