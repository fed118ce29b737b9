#include "standin_images.h"

#include "sim/chip/standin_placeholder.h"

namespace sim::chip::testing {

std::vector<uint8_t> const& firmware() {
  static const std::vector<uint8_t> fw = placeholder::firmware();
  return fw;
}

std::vector<uint8_t> const& stream_image() {
  static const std::vector<uint8_t> image = placeholder::stream_image();
  return image;
}

}  // namespace sim::chip::testing
