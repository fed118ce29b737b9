// Mode work that later steps fill in. Each body here is a stand-in: it keeps
// the controller's modes, threads and buffers moving without doing the
// mode's own work yet.

#include "receiver/radio.h"

#include "receiver/threads.h"

namespace zk {

void Radio::handle_watch(Bank const& /*bank*/) {
  // Stand-in for a later step: the analog watch path drops the bank.
}

void Radio::begin_scan() {
  // Stand-in for a later step: scanning does nothing yet.
}

void Radio::handle_scan(Bank const& /*bank*/) {
  // Stand-in for a later step.
}

void Radio::begin_sweep() {
  // Stand-in for a later step: sweeping does nothing yet.
}

void Radio::handle_sweep(Bank const& /*bank*/) {
  // Stand-in for a later step.
}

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

void Radio::decode_loop() {
  // Stand-in for a later step: takes the blocks and gives their buffers
  // back without decoding them.
  boost_thread("decode");
  keep_off_slow_cores("decode", fast_cores.load());
  if (stop.load()) return;
  DemodBlock block;
  while (!stop.load()) {
    if (!decode_queue.pop(block, 200, stop)) continue;
    decode_queue.pool.give(std::move(block.samples));
    block.front_end.reset();
  }
}

}  // namespace zk
