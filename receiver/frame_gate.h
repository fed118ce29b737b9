#pragma once
// Every finished picture, analog or HDZero, passes through the frame gate on
// its way to the application's frame sink. After a gap in the stream the
// next pictures are torn; the gate is where they are held back.

#include "receiver/analog/types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace zk {

class FrameGate {
 public:
  using Sink = std::function<void(Frame const&)>;

  // Complete pictures hidden after a gap that counts.
  static constexpr int kHideAfterGap = 2;
  // A gap this close to the last counted one belongs to the same outage.
  static constexpr int64_t kGapSpacingMs = 500;

  explicit FrameGate(Sink application_sink) : out(std::move(application_sink)) {}

  FrameGate(FrameGate const&) = delete;
  FrameGate& operator=(FrameGate const&) = delete;

  // Passes or hides one picture; any decoder thread.
  void frame(Frame const& f);
  // A gap in the analog stream; the decode thread only.
  void gap(int64_t now_ms);
  // Clears the hide and hidden counts; only when the adapter is opened.
  void reset();
  // What the decoders are given as their frame sink.
  Sink sink();

  Sink out;  // set once, never replaced while threads run
  std::atomic<bool> conceal{true};
  std::atomic<int> hide{0};
  std::atomic<uint64_t> hidden{0};
  // A flag rather than a time far in the past, so that the first gap
  // always counts and no subtraction can overflow.
  bool gapped = false;
  int64_t last_gap_ms = 0;
};

}  // namespace zk
