/*
 * Reports what the finished second suppressed, then starts a new one at now_s with cleared counts.
 */
#include "receiver/log_cap.h"

#include "receiver/log.h"

namespace zk {

void LogCap::begin_second(double now_s) {
  if (left_out_ != 0) {
    logf(kInfo, "%s: %llu more such lines left out in that second", what_,
         static_cast<unsigned long long>(left_out_));
  }
  second_end_ = now_s + 1.0;
  lines_ = 0;
  left_out_ = 0;
}

}  // namespace zk
