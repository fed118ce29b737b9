// "fm_video" emitter: FM-modulated composite video.
#include "sim/air/emitter.h"

namespace sim {

void register_fm_video() {}

}  // namespace sim
