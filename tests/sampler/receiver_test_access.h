#pragma once
// Test-only access to a Receiver: its session opener (for open and the
// worker's re-opens) replaced by a factory, and its current session. Never
// part of a program.

#include "sampler/receiver_impl.h"

#include <utility>

namespace wsdr {

class ReceiverTestAccess {
 public:
  static void set_opener(Receiver& r, SessionOpener opener) { r.impl_->opener = std::move(opener); }
  static bool running(Receiver& r) { return r.impl_->running.load(); }
  // Valid while the worker does not re-open.
  static Session* session(Receiver& r) { return r.impl_->session.get(); }
};

}  // namespace wsdr
