#pragma once
// The program after the USB 3 helper check: start-up, the window and its
// OpenGL context, the main loop and the shutdown.

#include <functional>

namespace tovarin {

struct ProgramHooks {
  // Called on the UI thread once, with the loop's start time (steady-clock
  // seconds), before the first pass.
  std::function<void(double start)> loop_started;
};

// Returns the process's exit status: 1 when no window can be made, 0 after
// a shutdown. A shutdown whose adapter will not let go ends the process
// itself, with status 0.
int run_program(ProgramHooks const& hooks = {});

}  // namespace tovarin
