// The radiotap walker and the rate decoder over any bytes, with and without
// a vendor namespace list: every field returned lies inside the header, and
// the walk ends with -2 or -22.

#include "driver/radiotap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const radiotap_align_size kFields[] = {{1, 1}, {2, 4}, {4, 8}, {8, 3}, {0, 0}, {3, 15}};
const ieee80211_radiotap_namespace kNs[] = {{kFields, 6, 0x001122, 0}, {kFields, 3, 0x001122, 1}};
const ieee80211_radiotap_vendor_namespaces kVns = {kNs, 2};

void walk(const uint8_t* h, size_t size, int max_length,
          const ieee80211_radiotap_vendor_namespaces* vns) {
  ieee80211_radiotap_iterator it;
  int rc = ieee80211_radiotap_iterator_init(&it, h, max_length, vns);
  while (rc == 0) {
    rc = ieee80211_radiotap_iterator_next(&it);
    if (rc != 0) break;
    if (it.this_arg < h || it.this_arg_size < 0 ||
        it.this_arg + it.this_arg_size > h + size) {
      std::abort();
    }
  }
  if (rc != -2 && rc != -22) std::abort();
  quarnell::decode_radiotap_tx(h, max_length, vns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte trims the maximum length the caller claims.
  const int max_length = int(size - 1) - int(data[0] % 4);
  auto header = std::make_unique<uint8_t[]>(size - 1);
  std::memcpy(header.get(), data + 1, size - 1);
  walk(header.get(), size - 1, max_length, nullptr);
  walk(header.get(), size - 1, max_length, &kVns);
  return 0;
}
