#pragma once
// The firmware and stream image the chip recognises, as the driver and the
// sampler would load them.  One place to point at the generated stand-in
// arrays when they replace the placeholder digests.

#include <cstdint>
#include <vector>

namespace sim::chip::testing {

std::vector<uint8_t> const& firmware();      // 161,240 bytes, the maker's image layout
std::vector<uint8_t> const& stream_image();  // 512 bytes

}  // namespace sim::chip::testing
