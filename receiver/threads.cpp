/*
 * Turns scheduling requests into platform quality-of-service calls with a log line, and answers
 * the core-pinning calls with fixed values.
 */
#include "receiver/threads.h"

#include "receiver/log.h"
#include "receiver/platform.h"

namespace zk {

void boost_thread(char const* name) {
  const bool ok = platform::request_user_interactive();
  logf(kInfo, "radio: %s thread QoS user-interactive: %s", name, ok ? "ok" : "refused");
}

void keep_off_slow_cores(char const* name, bool fast) {
  if (fast) platform::request_user_interactive();
  // The system's answer is not kept, so this tells what was asked for.
  logf(kInfo, "radio: %s thread on performance cores (QoS): %s", name,
       fast ? "on" : "left to the OS");
}

int fastest_core(bool* advised) {
  if (advised) *advised = false;
  return -1;
}

bool keep_on_core(int /*core*/) { return false; }

void any_core() {}

}  // namespace zk
