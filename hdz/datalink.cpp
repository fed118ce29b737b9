#include "hdz/datalink.h"

#include <algorithm>
#include <iterator>

namespace hdz {

void DataLink::reset() {
  std::fill(std::begin(metrics), std::end(metrics), 0.0f);
  steps = 0;
  synced = 0;
  hist_count = 0;
  unit_pos = 0;
  bad_units = 0;
  byte_len = 0;
  osd.repeats = 0;
}

}  // namespace hdz
