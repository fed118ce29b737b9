#include "receiver/scan/video_check.h"

#include "receiver/analog/front_end.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace zk {

namespace {

// The front end grows its output buffer to the size of one feed; handing it
// the capture in pieces keeps that buffer small without changing the stream.
constexpr size_t kPiece = 65536;

}  // namespace

VideoCheck check_video(std::complex<float> const* iq, size_t n, double rate, double offset_hz) {
  // The rate and offset reach the oscillator tables and the decoder's
  // sample counts; a rate that is not a positive finite number would make
  // those conversions meaningless.
  if (iq == nullptr || n == 0 || !std::isfinite(rate) || rate <= 0 || !std::isfinite(offset_hz))
    return {false, "", 0.0f};

  // Watch the standard the capture shows, with every feature switch on as
  // in a real watch, so that what the scan confirms is what a watch decodes.
  const DecoderOpts opts;
  auto fe = std::make_unique<FrontEnd>(rate, offset_hz, nullptr, opts, PictureOpts{0});
  for (size_t done = 0; done < n; done += kPiece) fe->feed(iq + done, std::min(kPiece, n - done));
  const Decoder::Stats s = fe->stats();
  fe.reset();

  VideoCheck r;
  r.video = s.lock > 0.6f && s.lines > 200 && s.acquisitions >= 1;
  r.std = s.std != nullptr ? s.std : "";
  r.lock = s.lock;
  return r;
}

}  // namespace zk
