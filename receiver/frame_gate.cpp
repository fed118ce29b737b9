#include "receiver/frame_gate.h"

namespace zk {

void FrameGate::frame(Frame const& f) {
  // Stand-in for a later step: every picture passes until the analog watch
  // path, which notices the gaps, is in place.
  if (out) out(f);
}

void FrameGate::reset() {
  hide.store(0);
  hidden.store(0);
}

FrameGate::Sink FrameGate::sink() {
  return [this](Frame const& f) { frame(f); };
}

}  // namespace zk
