#pragma once
// Keeps one kind of repeated event from flooding the log. A decoder that
// falls behind may meet the same event hundreds of times a second (every
// dropped block re-phases the line grid, say); the log file is append-only
// and each line is flushed under the log mutex on the thread that logs, so
// such a storm costs disk and time where neither can be spared.
//
// One LogCap per kind of event: at most kLines lines pass in a second of the
// caller's time, the rest are counted, and once that second is over one line
// says how many were left out. The time is whatever clock the caller runs on
// (a decoder uses its own sample count, so the cap follows the signal and
// tests need no real clock).

#include <cstdint>

namespace zk {

class LogCap {
 public:
  static constexpr uint32_t kLines = 10;

  // `what` names the kind in the summary line ("video: re-phased the line
  // grid"); it must outlive the cap.
  explicit LogCap(char const* what) : what_(what) {}

  // True when this event's line may be written. Settles a finished second
  // first, so its summary comes before the new line.
  bool pass(double now_s) {
    if (now_s >= second_end_ || now_s < second_end_ - 1.0) begin_second(now_s);
    if (lines_ < kLines) {
      ++lines_;
      return true;
    }
    ++left_out_;
    return false;
  }

  // Lines were left out and their summary is not written yet.
  bool owes() const { return left_out_ != 0; }

  // For callers that may see no further event for a long time: writes the
  // summary of a second that is over.
  void settle(double now_s) {
    if (owes() && (now_s >= second_end_ || now_s < second_end_ - 1.0)) begin_second(now_s);
  }

 private:
  void begin_second(double now_s);

  char const* what_;
  // A fresh cap has no second yet: the first event begins one.
  double second_end_ = -1e300;
  uint32_t lines_ = 0;
  uint64_t left_out_ = 0;
};

}  // namespace zk
