#include "driver/radiotap.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kInvalid = -22;
constexpr int kNoMore = -2;

// Present-bitmap bits with a meaning of their own in every namespace.
constexpr int kBackToRadiotap = 29;
constexpr int kVendorNamespace = 30;
constexpr int kExtendedBitmap = 31;

constexpr int kFieldRate = 2;
constexpr int kFieldMcs = 19;
constexpr int kFieldVht = 21;

constexpr size_t kFixedHeader = 8;
constexpr size_t kVendorHeader = 6;  // OUI, sub-namespace, data length

// The standard fields 0-23; 18 is unassigned, which stops a walk over the
// standard namespace there.
constexpr radiotap_align_size rtap_namespace_sizes[] = {
    {8, 8},  // 0 TSFT
    {1, 1},  // 1 flags
    {1, 1},  // 2 rate
    {2, 4},  // 3 channel
    {2, 2},  // 4 FHSS
    {1, 1},  // 5 dBm antenna signal
    {1, 1},  // 6 dBm antenna noise
    {2, 2},  // 7 lock quality
    {2, 2},  // 8 TX attenuation
    {2, 2},  // 9 dB TX attenuation
    {1, 1},  // 10 dBm TX power
    {1, 1},  // 11 antenna
    {1, 1},  // 12 dB antenna signal
    {1, 1},  // 13 dB antenna noise
    {2, 2},  // 14 RX flags
    {2, 2},  // 15 TX flags
    {1, 1},  // 16 RTS retries
    {1, 1},  // 17 data retries
    {0, 0},  // 18 unassigned
    {1, 3},  // 19 MCS
    {4, 8},  // 20 A-MPDU status
    {2, 12},  // 21 VHT
    {8, 12},  // 22 timestamp
    {2, 12},  // 23 HE
};

constexpr ieee80211_radiotap_namespace radiotap_ns = {
    rtap_namespace_sizes, int(sizeof(rtap_namespace_sizes) / sizeof(rtap_namespace_sizes[0])), 0,
    0};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const ieee80211_radiotap_namespace* find_vendor(const ieee80211_radiotap_vendor_namespaces* vns,
                                                uint32_t oui, uint8_t subns) {
  if (vns == nullptr || vns->ns == nullptr) return nullptr;
  for (int i = 0; i < vns->n_ns; ++i) {
    if (vns->ns[i].oui == oui && vns->ns[i].subns == subns) return &vns->ns[i];
  }
  return nullptr;
}

void step_bitmap(ieee80211_radiotap_iterator* it) {
  it->_bitmap_shifter >>= 1;
  ++it->_arg_index;
}

}  // namespace

extern "C" int ieee80211_radiotap_iterator_init(ieee80211_radiotap_iterator* it,
                                                const void* header, int max_length,
                                                const ieee80211_radiotap_vendor_namespaces* vns) {
  if (it == nullptr) return kInvalid;
  *it = ieee80211_radiotap_iterator{};
  const auto* h = static_cast<const uint8_t*>(header);
  if (h == nullptr || max_length < int(kFixedHeader)) return kInvalid;
  if (h[0] != 0) return kInvalid;
  const size_t length = le16(h + 2);
  // A length below the fixed part is malformed even though the walk below
  // would stay inside it.
  if (length < kFixedHeader || length > size_t(max_length)) return kInvalid;

  it->_header = h;
  it->_length = length;
  it->_max_length = max_length;
  it->_vns = vns;
  it->_ns = &radiotap_ns;
  it->is_radiotap_ns = 1;
  it->_bitmap_shifter = le32(h + 4);
  it->_next_bitmap = 8;
  // Nothing follows the standard namespace's data inside this header.
  it->_next_ns_data = length;

  size_t pos = kFixedHeader;
  if (it->_bitmap_shifter & (1u << kExtendedBitmap)) {
    uint32_t word = 0;
    do {
      if (pos + 4 > length) return kInvalid;
      word = le32(h + pos);
      pos += 4;
    } while (word & (1u << kExtendedBitmap));
  }
  it->_arg = pos;
  return 0;
}

extern "C" int ieee80211_radiotap_iterator_next(ieee80211_radiotap_iterator* it) {
  if (it == nullptr || it->_header == nullptr) return kInvalid;
  for (;;) {
    const bool present = (it->_bitmap_shifter & 1u) != 0;
    const int bit = it->_arg_index % 32;
    if (!present) {
      if (bit == kExtendedBitmap) return kNoMore;
      step_bitmap(it);
      continue;
    }

    size_t align = 0;
    size_t size = 0;
    if (bit == kBackToRadiotap || bit == kExtendedBitmap) {
      align = 1;
    } else if (bit == kVendorNamespace) {
      align = 2;
      size = kVendorHeader;
    } else {
      const ieee80211_radiotap_namespace* ns = it->_ns;
      if (ns == nullptr || it->_arg_index >= ns->n_bits) {
        if (ns == &radiotap_ns) return kNoMore;
      } else {
        align = ns->align_size[it->_arg_index].align;
        size = ns->align_size[it->_arg_index].size;
      }
      if (align == 0) {
        // A field this walker cannot size: nothing more of its namespace
        // can be found, so go on behind the namespace's data.
        it->_arg = it->_next_ns_data;
        it->_ns = nullptr;
        step_bitmap(it);
        continue;
      }
    }

    if (const size_t pad = it->_arg % align) it->_arg += align - pad;

    bool vendor_matched = false;
    if (bit == kVendorNamespace) {
      if (it->_arg + kVendorHeader > it->_length) return kInvalid;
      const uint8_t* v = it->_header + it->_arg;
      const uint32_t oui = uint32_t(v[0]) << 16 | uint32_t(v[1]) << 8 | v[2];
      const uint8_t subns = v[3];
      const size_t data_length = le16(v + 4);
      it->_ns = find_vendor(it->_vns, oui, subns);
      vendor_matched = it->_ns != nullptr;
      it->_next_ns_data = it->_arg + kVendorHeader + data_length;
      // A namespace nobody asked for goes back to the caller as one raw
      // block, so the walk resumes behind it.
      if (!vendor_matched) size += data_length;
    }

    if (it->_arg + size > it->_length) return kInvalid;
    it->this_arg_index = it->_arg_index;
    it->this_arg = it->_header + it->_arg;
    it->this_arg_size = int(size);
    it->_arg += size;

    switch (bit) {
      case kVendorNamespace:
        it->_reset_on_ext = 1;
        it->is_radiotap_ns = 0;
        it->this_arg_index = kVendorNamespace;
        step_bitmap(it);
        if (!vendor_matched) return 0;
        continue;
      case kBackToRadiotap:
        it->_reset_on_ext = 1;
        it->_ns = &radiotap_ns;
        it->is_radiotap_ns = 1;
        step_bitmap(it);
        continue;
      case kExtendedBitmap:
        if (it->_next_bitmap + 4 > it->_length) return kInvalid;
        it->_bitmap_shifter = le32(it->_header + it->_next_bitmap);
        it->_next_bitmap += 4;
        it->_arg_index = it->_reset_on_ext ? 0 : it->_arg_index + 1;
        it->_reset_on_ext = 0;
        continue;
      default:
        step_bitmap(it);
        return 0;
    }
  }
}

namespace quarnell {

RadiotapTx decode_radiotap_tx(const uint8_t* header, int max_length,
                              const ieee80211_radiotap_vendor_namespaces* vns) {
  RadiotapTx tx;
  ieee80211_radiotap_iterator it;
  if (ieee80211_radiotap_iterator_init(&it, header, max_length, vns) != 0) return tx;
  int mcs_fields = 0;
  while (ieee80211_radiotap_iterator_next(&it) == 0) {
    if (!it.is_radiotap_ns) continue;
    const uint8_t* d = it.this_arg;
    switch (it.this_arg_index) {
      case kFieldRate:
        tx.rate_code = d[0];
        break;
      case kFieldMcs: {
        const uint8_t known = d[0], flags = d[1], index = d[2];
        // An index beyond HT's 32 must not pick a real rate (128 + 32 is
        // already VHT): it falls back to MCS 0.
        if (known & 0x02) tx.rate_code = index < 32 ? uint8_t(0x80 | index) : 0x80;
        if ((known & 0x04) && (flags & 0x04)) tx.short_gi = true;
        if (known & 0x01) {
          if (mcs_fields == 0 || (flags & 0x01)) tx.bw = flags & 0x01;
        }
        if ((known & 0x10) && (flags & 0x10)) tx.ldpc = true;
        if (known & 0x20) tx.stbc = (flags >> 5) & 0x03;
        ++mcs_fields;
        break;
      }
      case kFieldVht: {
        const uint16_t known = le16(d);
        const uint8_t flags = d[2], bandwidth = d[3] & 0x1F, mcs_nss = d[4], coding = d[8];
        if (known & 0x0040) tx.bw = bandwidth >= 1 && bandwidth <= 3 ? 1 : bandwidth >= 4 && bandwidth <= 10 ? 2 : 0;
        if ((known & 0x0001) && (flags & 0x01)) tx.stbc = 1;
        if ((known & 0x0004) && (flags & 0x04)) tx.short_gi = true;
        if (coding & 0x01) tx.ldpc = true;
        const int nss = mcs_nss & 0x0F;
        const int mcs = mcs_nss >> 4;
        if (nss != 0) tx.rate_code = uint8_t(150 + 10 * std::min(nss, 4) + std::min(mcs, 9));
        break;
      }
      default:
        break;
    }
  }
  return tx;
}

}  // namespace quarnell

extern "C" int parse_radiotap(void) {
  // No acknowledgement asked (TX flags 0x0008), HT MCS 1 with the
  // bandwidth, guard, FEC and STBC bits known and all off.
  static const uint8_t kSample[13] = {0x00, 0x00, 0x0D, 0x00, 0x00, 0x80, 0x08,
                                      0x00, 0x08, 0x00, 0x37, 0x00, 0x01};
  const quarnell::RadiotapTx tx = quarnell::decode_radiotap_tx(kSample, int(sizeof kSample));
  std::printf("fixed rate:%d\n", tx.rate_code);
  std::printf("sgi =%d, bandwdith=%d, ldpc=%d, stbc=%d\n", int(tx.short_gi), int(tx.bw),
              int(tx.ldpc), int(tx.stbc));
  return 1;
}

extern "C" uint8_t MRateToHwRate(uint8_t rate_code) {
  switch (rate_code) {
    case 2: return 0;
    case 4: return 1;
    case 11: return 2;
    case 22: return 3;
    case 12: return 4;
    case 18: return 5;
    case 24: return 6;
    case 36: return 7;
    case 48: return 8;
    case 72: return 9;
    case 96: return 10;
    case 108: return 11;
    default: break;
  }
  // HT MCS 0-31, then VHT one to four streams of MCS 0-9, in one run.
  if (rate_code >= 128 && rate_code <= 128 + 71) return uint8_t(12 + (rate_code - 128));
  return 0;
}

extern "C" uint16_t GetSequence(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 24) return 0;
  return uint16_t(le16(frame + 22) >> 4);
}
