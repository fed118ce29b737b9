/*
 * Looks a name up in kModes by exact, case-sensitive text.
 */
#include "hdz/modes.h"

namespace hdz {

bool decoder_takes(std::string_view name) {
  for (Mode const* m : kModes) {
    if (name == m->name) return true;
  }
  // Status names without a Mode, such as 720p50, end here.
  return false;
}

}  // namespace hdz
