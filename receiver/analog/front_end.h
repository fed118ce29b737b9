#pragma once
// FM front end of one analog channel: DC removal, mixing the channel to
// 0 Hz, 2:1 half-band decimation at 40 MS/s, the steerable channel filter
// and the discriminator, giving the video's instantaneous frequency in MHz.
//
// demod runs on the controller's dsp thread and decode on its decode thread;
// the two meet only in the picture switches and the channel filter's shape
// words (see channel_filter.h).

#include "receiver/analog/channel_filter.h"
#include "receiver/analog/decoder.h"
#include "receiver/isa.h"
#include "receiver/analog/types.h"

#include <atomic>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace zk {

class FrontEnd {
 public:
  static constexpr int kChunk = 4096;
  static constexpr int kHalfbandTaps = 23;
  static constexpr int kHistory = kHalfbandTaps - 1;

  FrontEnd(double rate, double shift_hz, std::function<void(Frame const&)> sink,
           DecoderOpts const& opts, PictureOpts const& picture);

  void set_shift(double hz);
  void tune(double hz);
  void demod(std::complex<float> const* iq, size_t n, std::vector<float>& out);  // dsp thread
  void decode(std::vector<float> const& mhz, double t);                          // decode thread
  void feed(std::complex<float> const* iq, size_t n);                            // one thread
  Decoder::Stats stats() const;

  double in_rate;
  double out_rate;
  double shift_hz = 0;
  bool decimate;
  float halfband[kHalfbandTaps];
  std::vector<float> nco_cos, nco_sin;
  std::complex<float> nco_step{1, 0};
  std::complex<float> phasor{1, 0};
  std::complex<float> dc{0, 0};
  std::complex<float> last{1, 0};
  std::vector<float> mixed_i, mixed_q;
  std::vector<float> decimated_i, decimated_q;
  int decimator_phase = 0;
  std::vector<float> feed_buffer;
  std::atomic<PictureOpts> picture;
  DecoderOpts opts;
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<ChannelFilter> filter;
  // Which copy of the per-sample loops runs (tests run both).
  Isa isa = fast_isa();

 private:
  // Appends the discriminator's output for n filtered samples to out.
  void discriminate(float const* i, float const* q, int n, float centre_mhz, std::vector<float>& out);
};

}  // namespace zk
