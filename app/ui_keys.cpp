#include "app/ui_keys.h"

namespace tovarin {

void handle_keys(App&) {}

}  // namespace tovarin
