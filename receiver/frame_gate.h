#pragma once
// Every finished picture, analog or HDZero, passes through the frame gate on
// its way to the application's frame sink. After a gap in the stream the
// next pictures are torn; the gate is where they are held back.

#include "receiver/analog/types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace zk {

class FrameGate {
 public:
  using Sink = std::function<void(Frame const&)>;

  explicit FrameGate(Sink application_sink) : out(std::move(application_sink)) {}

  FrameGate(FrameGate const&) = delete;
  FrameGate& operator=(FrameGate const&) = delete;

  // Passes or hides one picture; any decoder thread.
  void frame(Frame const& f);
  // Clears the hide and hidden counts; only when the adapter is opened.
  void reset();
  // What the decoders are given as their frame sink.
  Sink sink();

  Sink out;  // set once, never replaced while threads run
  std::atomic<bool> conceal{true};
  std::atomic<int> hide{0};
  std::atomic<uint64_t> hidden{0};
  int64_t last_gap_ms = std::numeric_limits<int64_t>::min() / 2;
};

}  // namespace zk
