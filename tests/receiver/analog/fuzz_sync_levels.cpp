// SyncLevels::from_hist with arbitrary histograms.
#include "receiver/analog/sync_levels.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint32_t> hist(zk::SyncLevels::kBins, 0);
  uint32_t entries = 0;
  // Two bytes a bin, repeated over the histogram.
  for (size_t b = 0; b < hist.size() && size >= 2; ++b) {
    // The wrap at size - 1 keeps at + 1 inside the input: with five bytes, bin 2 reads bytes 0 and
    // 1 again.
    const size_t at = (2 * b) % (size - 1);
    hist[b] = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
    entries += hist[b];
  }
  if (size >= 4) {
    uint32_t claimed;
    // The claimed count need not match what the bins hold, unlike the sum passed below.
    std::memcpy(&claimed, data, 4);
    (void)zk::SyncLevels::from_hist(hist, claimed);
  }
  (void)zk::SyncLevels::from_hist(hist, entries);
  return 0;
}
