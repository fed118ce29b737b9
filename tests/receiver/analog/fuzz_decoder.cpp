// The whole decoder through FrontEnd::feed: arbitrary bytes read as 12-bit
// I/Q pairs, arbitrary block splits, and a picture-switch byte that changes
// between blocks (comb re-filter, low latency, smooth lines).
#include "receiver/analog/front_end.h"
#include "tests/receiver/analog/fuzz_iq.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const double rate = (data[0] & 1) ? 40e6 : 20e6;
  zk::DecoderOpts opts;
  opts.per_field = (data[0] & 2) == 0;
  opts.standard = uint32_t(data[0] >> 2) % 3;
  uint64_t frames = 0;
  zk::FrontEnd fe(rate, 1e6, [&](zk::Frame const& f) { frames += f.row_to >= f.height; }, opts,
                  zk::PictureOpts(data[1]));
  data += 2;
  size -= 2;
  const std::vector<std::complex<float>> iq = zk::test::fuzz_iq(data, size);
  size_t at = 0, k = 0;
  while (at < iq.size()) {
    const uint8_t pick = data[k++ % size];
    const size_t n = std::min(iq.size() - at, size_t(1 + (pick * 53) % 9000));
    fe.picture.store(zk::PictureOpts(pick));
    fe.feed(iq.data() + at, n);
    at += n;
  }
  (void)fe.stats();
  return 0;
}
