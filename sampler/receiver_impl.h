#pragma once
// The Receiver's own record, apart from the public header so that the
// simulated receiver can define its own, and so that the test-only access
// under tests/ can reach the session opener and the session.

#include "driver/clock.h"
#include "sampler/receiver.h"
#include "sampler/session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wsdr {

// Makes and opens a session for open and reopen; the default is a real
// Session and its open.
using SessionOpener = std::function<std::unique_ptr<Session>(std::shared_ptr<Logger> const&, OpenOpts const&)>;

struct Receiver::Impl {
  OpenOpts opts;  // kept for re-opens
  std::shared_ptr<Logger> log;
  std::unique_ptr<Session> session;
  SessionOpener opener;

  mutable std::mutex mutex;  // over everything down to the sweep plan
  RxSettings settings;
  RxStatus status;
  uint32_t gen = 0;
  uint32_t changes = 0;
  quarnell::Clock::time_point last_change{};
  std::vector<double> sweep_hz;
  double dwell_s = 0;
  double pause_s = 0;
  uint64_t sweep_step = 0;
  uint32_t sweep_pass = 0;
  uint32_t sweep_serial = 0;

  // What the chip was last tuned to; channel 0 means "retune".
  int tuned_channel = 0;
  int tuned_width = 20;

  BankCallback callback;
  std::thread worker;
  std::atomic<bool> running{false};
  std::atomic<bool> restart{false};
  std::atomic<int> live_igi{80};
  std::atomic<uint32_t> gain_retries{0};
};

}  // namespace wsdr
