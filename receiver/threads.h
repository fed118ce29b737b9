#pragma once
// Scheduling helpers for the receiver core's worker threads. Each acts on the
// calling thread only and may be called from any thread at any time.

namespace zk {

// Raises the calling thread to the user-interactive class and logs whether
// the system agreed; nothing depends on the outcome.
void boost_thread(char const* name);

// With fast set, asks for the user-interactive class again (which is what
// keeps a thread off efficiency cores); otherwise leaves the thread alone.
// Logs which was chosen.
void keep_off_slow_cores(char const* name, bool fast);

// Core pinning is not available on the platforms we run on: no core is ever
// named (-1, and false into *advised when given), pinning reports failure and
// releasing a pin does nothing. Callers fall back to keep_off_slow_cores.
int fastest_core(bool* advised);
bool keep_on_core(int core);
void any_core();

}  // namespace zk
