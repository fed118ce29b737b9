#pragma once
// Radiotap headers of injected frames: a walker over the present fields
// with their alignment, the decoding of the rate fields into a rate code and
// transmit options, the rate code's hardware rate index, and the sequence
// number of an 802.11 header.
//
// The functions have C linkage: the chip families' transmit-block builders
// call the walker exactly like the reference decoder does.
//
// Rate code: one byte naming a transmit rate: legacy rates in 500 kbit/s
// units, 128 + MCS for HT MCS 0 to 31, 150 + 10 x streams + MCS for VHT.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One field's alignment and size in bytes, packed in one byte (alignment in
// the low four bits, size in the high four). An alignment of 0 marks an
// index the namespace does not define.
struct radiotap_align_size {
  uint8_t align : 4;
  uint8_t size : 4;
};

// A namespace the walker understands: the standard one, or a vendor's
// (named by its OUI, first byte most significant, and sub-namespace).
struct ieee80211_radiotap_namespace {
  const struct radiotap_align_size* align_size;
  int n_bits;
  uint32_t oui;
  uint8_t subns;
};

struct ieee80211_radiotap_vendor_namespaces {
  const struct ieee80211_radiotap_namespace* ns;
  int n_ns;
};

struct ieee80211_radiotap_iterator {
  // The field found by the last successful next: its index within its
  // namespace (30 for a vendor block returned raw), its data and size, and
  // whether it belongs to the standard namespace.
  int this_arg_index;
  const uint8_t* this_arg;
  int this_arg_size;
  int is_radiotap_ns;

  // Walker state; positions are byte offsets from the header's start.
  const uint8_t* _header;
  const struct ieee80211_radiotap_namespace* _ns;
  const struct ieee80211_radiotap_vendor_namespaces* _vns;
  size_t _arg;
  size_t _next_ns_data;
  size_t _next_bitmap;
  size_t _length;  // the header's own length
  int _max_length;
  int _arg_index;
  uint32_t _bitmap_shifter;
  int _reset_on_ext;
};

// 0, or -22 when the buffer is shorter than 8 bytes, the version is not 0,
// the header's length is below 8 or above max_length, or the extended
// bitmaps run past the header. vns may be null.
int ieee80211_radiotap_iterator_init(struct ieee80211_radiotap_iterator* iterator,
                                     const void* header, int max_length,
                                     const struct ieee80211_radiotap_vendor_namespaces* vns);

// 0 with the next present field in the iterator; -2 when there is none;
// -22 when a field would end past the header.
int ieee80211_radiotap_iterator_next(struct ieee80211_radiotap_iterator* iterator);

// Decodes a built-in sample header and prints its rate code and options on
// standard output; returns 1. The reference for the decoding rules.
int parse_radiotap(void);

// Hardware rate index of a rate code; 0 for a code the chip does not know.
uint8_t MRateToHwRate(uint8_t rate_code);

// Sequence number of an 802.11 MAC header (Sequence Control at byte 22);
// 0 for a frame shorter than 24 bytes.
uint16_t GetSequence(const uint8_t* frame, size_t length);

#ifdef __cplusplus
}  // extern "C"

namespace quarnell {

// What the rate fields of a radiotap header ask for.
struct RadiotapTx {
  uint8_t rate_code = 2;  // 1 Mbit/s
  bool short_gi = false;
  uint8_t bw = 0;  // 0 = 20 MHz, 1 = 40 MHz, 2 = 80 MHz
  bool ldpc = false;
  uint8_t stbc = 0;
};

// Walks the header and decodes the rate, MCS and VHT fields, later fields
// overriding earlier ones. A header the walker refuses gives the defaults.
RadiotapTx decode_radiotap_tx(const uint8_t* header, int max_length,
                              const ieee80211_radiotap_vendor_namespaces* vns = nullptr);

}  // namespace quarnell
#endif
