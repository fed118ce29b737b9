#pragma once
// Whether a hump of a scan step carries analog video.

#include <complex>
#include <cstddef>
#include <string>

namespace zk {

struct VideoCheck {
  bool video = false;
  std::string std;  // the decoder's standard name
  float lock = 0;   // share of recent lines with a horizontal sync
};

// Decodes n samples at rate, tuned to offset_hz from their centre.
VideoCheck check_video(std::complex<float> const* iq, size_t n, double rate, double offset_hz);

}  // namespace zk
