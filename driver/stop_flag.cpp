/*
 * On SIGINT or SIGTERM a handler sets one shared flag; without SA_RESTART, blocking calls may
 * return early with EINTR.
 */
#include "driver/stop_flag.h"

#include <csignal>

std::atomic<bool> g_quarnell_should_stop{false};

extern "C" void quarnell_stop_handler(int) { g_quarnell_should_stop.store(true); }

void install_quarnell_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = quarnell_stop_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}
