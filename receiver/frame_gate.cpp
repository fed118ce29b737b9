#include "receiver/frame_gate.h"

namespace zk {

void FrameGate::frame(Frame const& f) {
  if (hide.load() <= 0) {
    if (out) out(f);
    return;
  }
  // Only a complete picture uses up the count: low-latency parts of a torn
  // picture are dropped along with it.
  if (f.row_to < f.height) return;
  hide.fetch_sub(1);
  hidden.fetch_add(1);
}

void FrameGate::gap(int64_t now_ms) {
  if (!conceal.load()) return;
  if (gapped && now_ms - last_gap_ms < kGapSpacingMs) return;
  hide.exchange(kHideAfterGap);
  gapped = true;
  last_gap_ms = now_ms;
}

void FrameGate::reset() {
  hide.store(0);
  hidden.store(0);
}

FrameGate::Sink FrameGate::sink() {
  return [this](Frame const& f) { frame(f); };
}

}  // namespace zk
