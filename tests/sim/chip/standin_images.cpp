/*
 * Copies the built-in firmware and stream arrays into vectors, each on the first call of its
 * function; later calls return the same vector by reference, so callers share it.
 */
#include "standin_images.h"

#include "driver/jaguar2/firmware_8822b.h"
#include "sampler/chip_images.h"

namespace sim::chip::testing {

std::vector<uint8_t> const& firmware() {
  static const std::vector<uint8_t> fw(array_mp_8822b_fw_nic,
                                       array_mp_8822b_fw_nic + array_mp_8822b_fw_nic_len);
  return fw;
}

std::vector<uint8_t> const& stream_image() {
  static const std::vector<uint8_t> image(wsdr::stream8822b_bin,
                                          wsdr::stream8822b_bin + wsdr::stream8822b_bin_len);
  return image;
}

}  // namespace sim::chip::testing
