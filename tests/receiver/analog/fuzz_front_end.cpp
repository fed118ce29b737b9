// FrontEnd::feed with arbitrary bytes read as 12-bit I/Q pairs, in
// arbitrary block splits.
#include "receiver/analog/front_end.h"
#include "tests/receiver/analog/fuzz_iq.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the rate, the second the channel filter.
  const double rate = (data[0] & 1) ? 40e6 : 20e6;
  zk::DecoderOpts opts;
  opts.channel_filter = data[1] & 1;
  zk::FrontEnd fe(rate, (data[0] >> 1) * 1e5, nullptr, opts, zk::PictureOpts(data[1] >> 1));
  if (fe.filter) fe.filter->shape.store(zk::ChannelFilter::pack({float(data[1] >> 4), 0.25f}));
  data += 2;
  size -= 2;
  const std::vector<std::complex<float>> iq = zk::test::fuzz_iq(data, size);
  // Block lengths from the samples themselves.
  size_t at = 0, k = 0;
  while (at < iq.size()) {
    const size_t n = std::min(iq.size() - at, size_t(1 + (data[k++ % size] * 37) % 5000));
    fe.feed(iq.data() + at, n);
    at += n;
  }
  fe.feed(iq.data(), 0);
  (void)fe.stats();
  return 0;
}
