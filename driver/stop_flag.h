#pragma once
// The driver's process-wide stop flag and the signal handler that sets it.
// Apart from detection so that the families' loops can read it without
// pulling USB in.

#include <atomic>

// Set by the stop signal handler and never cleared; the families' loops and
// threads end when they see it. Lock-free, so a signal handler may set it.
extern std::atomic<bool> g_quarnell_should_stop;
static_assert(std::atomic<bool>::is_always_lock_free);

// Sets the stop flag; nothing else, so it is async-signal-safe.
extern "C" void quarnell_stop_handler(int signal);
// Installs the stop handler for SIGINT and SIGTERM, for hosts that want
// Ctrl-C to end the driver's loops.
void install_quarnell_signal_handlers();
