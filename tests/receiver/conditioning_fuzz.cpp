// Arbitrary banks through the combiner and the DC restorer, and arbitrary
// base names through the side-file writer. The first byte picks which.

#include "receiver/combiner.h"
#include "receiver/dc_restore.h"
#include "receiver/recording.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zk {

// Reaches the combiner's private lag, so that any lag can be tried without first feeding banks
// from which it could be measured.
class RadioTestAccess {
 public:
  static void set_lag(Combiner& c, int lag) {
    c.lag_ = lag;
    c.lag_measured_ = true;
  }
};

}  // namespace zk

namespace {

using cf = std::complex<float>;

class Reader {
 public:
  Reader(uint8_t const* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  // Past the end this gives 0 instead of failing, so a bank begun near the end of the input is
  // still filled to its full length.
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // A 12-bit count, as the bank words carry them.
  float count() { return static_cast<float>(static_cast<int16_t>(word() << 4) >> 4); }

 private:
  uint8_t const* data_;
  size_t size_;
  size_t at_ = 0;
};

// Banks of arbitrary lengths with arbitrary counts, in exactly sized buffers.
template <typename Each>
void banks(Reader& in, Each&& each) {
  for (int i = 0; i < 64 && !in.empty(); ++i) {
    // Lengths run from 0 to 4,999, so the empty bank is among them.
    const size_t n = in.word() % 5000;
    std::vector<cf> a(n), b(n);
    for (size_t k = 0; k < n; ++k) {
      a[k] = cf(in.count(), in.count());
      // Odd samples of B repeat A's and even ones are independent, which leaves the two paths
      // partly alike.
      b[k] = (k & 1) ? a[k] : cf(in.count(), in.count());
    }
    each(a, b);
    for (auto v : a) {
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) std::abort();
    }
  }
}

void combiner(Reader& in) {
  zk::Combiner comb(in.byte() & 1 ? 20e6 : 40e6);
  comb.reset(40e6, in.byte() & 1);
  // 25 values shifted by 12 give lags from -12 to 12. The lag is set after the reset, because a
  // reset chooses a lag of its own.
  zk::RadioTestAccess::set_lag(comb, static_cast<int>(in.byte() % 25) - 12);
  banks(in, [&](std::vector<cf>& a, std::vector<cf>& b) {
    // The length decides where the history is cut (3, 10, 17 and so on), so no input byte is spent
    // on it.
    if (a.size() % 7 == 3) comb.cut();
    comb.process(a.data(), b.data(), a.size());
  });
  const auto st = comb.take_stats();
  if (!std::isfinite(st.snr_a) || !std::isfinite(st.snr_c) || !std::isfinite(st.coherence)) std::abort();
}

void restorer(Reader& in) {
  zk::DcRestore d;
  const uint8_t how = in.byte();
  d.reset(how & 1 ? 20e6 : 40e6);
  // Bit 0 of the byte picks the rate, bit 1 starts from preset estimates at full mix, and bit 2
  // presets clipping. The bits combine freely.
  if (how & 2) {
    d.own.count = 256;
    d.size.count = 16;
    d.size.radius = static_cast<float>(in.word() % 3000);
    d.size.round = true;
    d.mix = 1;
  }
  if (how & 4) {
    d.clipping.clipped = true;
    // The remainder reaches 2,099, a little past the 2,047 that a 12-bit count can hold.
    d.clipping.rail_i = static_cast<float>(in.word() % 2100);
    d.clipping.rail_q = static_cast<float>(in.word() % 2100);
  }
  banks(in, [&](std::vector<cf>& a, std::vector<cf>&) { d.run(a.data(), a.size()); });
  if (!std::isfinite(d.stats().tau_us)) std::abort();
}

void side_file(uint8_t const* data, size_t size) {
  const std::string base(reinterpret_cast<char const*>(data), size);
  const std::string text =
      zk::Recording::side_file({40e6, 5800e6, 0, 15}, 1, 15, base, true);
  bool valid_utf8 = true;
  // The JSON library's dump throws on a string that is not UTF-8. Such a name has already been
  // through the writer above, which must return, but its text is not compared.
  try {
    (void)nlohmann::json(base).dump();
  } catch (nlohmann::json::exception const&) {
    valid_utf8 = false;
  }
  if (!valid_utf8) return;
  const auto side = nlohmann::json::parse(text);  // throws, and so fails, on bad text
  const size_t cut = base.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? base : base.substr(cut + 1);
  if (side.at("path_b").get<std::string>() != name + "_b.cs16") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  // First bytes 0, 3, 6 and so on go to the combiner, 1, 4, 7 to the restorer and the rest to the
  // side file, whose base name is empty when the input is a single byte.
  switch (data[0] % 3) {
    case 0: {
      Reader in(data + 1, size - 1);
      combiner(in);
      break;
    }
    case 1: {
      Reader in(data + 1, size - 1);
      restorer(in);
      break;
    }
    default:
      side_file(data + 1, size - 1);
      break;
  }
  return 0;
}
