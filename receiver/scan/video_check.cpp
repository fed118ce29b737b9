#include "receiver/scan/video_check.h"

namespace zk {

// STAND-IN until the analog decoder (front end and decoder core) is in the
// build: no hump is confirmed as video, so scans find no analog pilots.
VideoCheck check_video(std::complex<float> const* /*iq*/, size_t /*n*/, double /*rate*/,
                       double /*offset_hz*/) {
  return {false, "", 0.0f};
}

}  // namespace zk
