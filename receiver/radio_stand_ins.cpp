// Mode work that later steps fill in. Each body here is a stand-in: it keeps
// the controller's modes, threads and buffers moving without doing the
// mode's own work yet.

#include "receiver/radio.h"

namespace zk {

void Radio::begin_watch_hdz(double /*hz*/) {
  // Stand-in for a later step: an HDZero watch does nothing yet.
}

void Radio::handle_watch_hdz(Bank const& /*bank*/) {
  // Stand-in for a later step.
}

void Radio::end_hdz() {
  // Stand-in for a later step: no pipeline is ever built, so there is none
  // to end.
}

}  // namespace zk
