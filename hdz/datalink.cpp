/*
 * Recovers packets from the equalized data-link cells and keeps the OSD grid and status record
 * they carry. Each cell advances a 64-state Viterbi decoder by one step; every 128 steps, once 192
 * are in, a traceback hands 128 bits to bit(), which either searches for unit headers or fills
 * 128-bit units. block() descrambles a unit into 15 bytes, byte() frames and checks packets, and
 * packet() writes them to osd, which told_mode() reads. It all runs inside the push() call that
 * supplies the last step.
 */
#include "hdz/datalink.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace hdz::avx2 {
// datalink_avx2.cpp: the add-compare-select of one trellis step over the
// 64 states, eight at a time, as the baseline loop forms it; returns the
// decisions (bit n set where the path with dropped bit 1 won state n).
uint64_t trellis_step(float const* metrics, float const* out0, float const* out1, float q, float i, float* next);
}  // namespace hdz::avx2

namespace hdz {
namespace {

// The trellis outputs and the CRC table, built once before main().
struct Code {
  // out[c][t][n]: code bit c (0 or 1) of the step into state n whose
  // dropped bit is t, as +1 (parity 1) or -1.
  float out[2][2][64];
  uint8_t crc[256];

  Code() {
    for (int t = 0; t < 2; ++t) {
      for (int n = 0; n < 64; ++n) {
        // r is the seven-bit shift register, newest bit lowest and the dropped bit at 6. Both
        // masks contain bit 6, so the two paths into a state expect opposite signs for both code
        // bits.
        const unsigned r = (static_cast<unsigned>(t) << 6) | static_cast<unsigned>(n);
        out[0][t][n] = __builtin_parity(r & 0x6D) ? 1.0f : -1.0f;
        out[1][t][n] = __builtin_parity(r & 0x4F) ? 1.0f : -1.0f;
      }
    }
    for (int v = 0; v < 256; ++v) {
      unsigned c = static_cast<unsigned>(v);
      for (int k = 0; k < 8; ++k) c = (c & 0x80) ? ((c << 1) ^ 0xD5) : (c << 1);
      crc[v] = static_cast<uint8_t>(c);
    }
  }
};

const Code CODE;

// The window must fit the 256-entry decision ring. Its newest 64 steps are traced but not
// released, since the survivors may not have merged there yet.
constexpr int kTrace = 192;    // steps traced back
constexpr int kRelease = 128;  // bits released per trace

// Bits 2..7 of a unit header: unit 0 of a frame, then the others.
constexpr uint8_t kFirstHeader[6] = {0, 1, 1, 0, 0, 0};
constexpr uint8_t kOtherHeader[6] = {1, 0, 0, 1, 1, 1};

// Slots, header bytes and row limit of each OSD packet kind.
constexpr int kSlots[4] = {30, 50, 30, 53};
constexpr int kRowLimit[4] = {15, 17, 15, 19};

}  // namespace

uint8_t crc8(uint8_t const* data, int n) {
  uint8_t c = 0;
  for (int k = 0; k < n; ++k) c = CODE.crc[c ^ data[k]];
  return c;
}

DataLink::DataLink() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

void DataLink::reset() {
  std::fill(std::begin(metrics), std::end(metrics), 0.0f);
  steps = 0;
  synced = 0;
  hist_count = 0;
  unit_pos = 0;
  bad_units = 0;
  byte_len = 0;
  osd.repeats = 0;
}

void DataLink::push(std::complex<float> const* cells, zk::Isa isa) {
  for (int k = 0; k < 3; ++k) cell(cells[k].imag(), cells[k].real(), isa);
}

void DataLink::cell(float q, float i, zk::Isa isa) {
  float next[64];
  uint64_t decided = 0;
  if (isa == zk::Isa::avx2 && zk::has_avx2()) {
    decided = avx2::trellis_step(metrics, &CODE.out[0][0][0], &CODE.out[1][0][0], q, i, next);
  } else {
    // Branch-free add-compare-select: the decisions are data, not jumps.
    uint8_t pick[64];
    for (int n = 0; n < 64; ++n) {
      const float c0 = metrics[n >> 1] + q * CODE.out[0][0][n] + i * CODE.out[1][0][n];
      const float c1 = metrics[(n >> 1) | 32] + q * CODE.out[0][1][n] + i * CODE.out[1][1][n];
      // A tie keeps the path with dropped bit 0. The sums above must keep the AVX2 copy's order of
      // additions, or rounding could make the two decide differently.
      pick[n] = c1 > c0;
      next[n] = c1 > c0 ? c1 : c0;
    }
    for (int n = 0; n < 64; ++n) decided |= static_cast<uint64_t>(pick[n]) << n;
  }
  std::memcpy(metrics, next, sizeof metrics);
  decisions[steps % 256] = decided;
  steps += 1;
  // The first trace comes at step count 192 and releases steps 0..127; the next, at 320, covers
  // 128..319, so the released runs join without gap or overlap.
  if (steps < kTrace || (steps - 1) % kRelease != 63) return;

  int best = 0;
  for (int n = 1; n < 64; ++n) {
    if (metrics[n] > metrics[best]) best = n;
  }
  // Metrics only matter relative to each other; keeping the best at 0
  // keeps them from growing without bound.
  const float top = metrics[best];
  for (float& m : metrics) m -= top;
  uint8_t decoded[kTrace];
  unsigned state = static_cast<unsigned>(best);
  for (int k = 0; k < kTrace; ++k) {
    const uint64_t step = steps - 1 - static_cast<uint64_t>(k);
    decoded[kTrace - 1 - k] = static_cast<uint8_t>(state & 1);
    const unsigned d = static_cast<unsigned>((decisions[step % 256] >> state) & 1);
    // Going back puts the dropped bit on top again: state 5 with decision 1 came from 32 | 2 = 34.
    state = (d << 5) | (state >> 1);
  }
  for (int k = 0; k < kRelease; ++k) bit(decoded[k]);
}

void DataLink::bit(uint8_t b) {
  if (synced) {
    unit[unit_pos] = static_cast<uint8_t>((b ^ invert) & 1);
    if (++unit_pos == 128) {
      block();
      unit_pos = 0;
    }
    return;
  }
  hist[hist_count % 1024] = b & 1;
  hist_count += 1;
  if (hist_count < 1024) return;
  const uint64_t first = hist_count - 1024;
  int e[8];
  int zeros = 0;
  for (int k = 0; k < 8; ++k) {
    auto at = [&](int p) { return hist[(first + static_cast<uint64_t>(128 * k + p)) % 1024]; };
    const int ek = at(2);
    // Bits 2..7 must read e, !e, !e, e, e, e in eight units 128 bits apart. One mismatch ends this
    // attempt, and the next bit slides the window by one.
    if (at(3) == ek || at(4) == ek || at(5) != ek || at(6) != ek || at(7) != ek) return;
    e[k] = ek;
    zeros += ek == 0;
  }
  // Upright, one unit of the eight has e = 0; with inverted polarity, seven do.
  if (zeros != 1 && zeros != 7) return;
  invert = zeros == 7;
  const int odd = invert ? 1 : 0;  // the e of the frame's first unit
  int u = 0;
  while (e[u] != odd) ++u;
  // The next bit starts the unit after the window. If the first unit sat at u = 3, the window
  // ended on index 4, so collection begins at index 5.
  unit_index = (8 - u) % 8;
  synced = 1;
  unit_pos = 0;
  bad_units = 0;
  hist_count = 0;
}

void DataLink::block() {
  const int a = unit_index;
  unit_index = (a + 1) % 8;
  uint8_t const* header = a == 0 ? kFirstHeader : kOtherHeader;
  if (std::memcmp(unit + 2, header, 6) != 0) {
    // Four wrong headers in a row drop the lock, and the new search needs 1024 fresh bits. A wrong
    // header alone does not discard the payload; the packet checks in byte() decide.
    if (++bad_units >= 4) synced = 0;
  } else {
    bad_units = 0;
  }
  if (!(unit[0] && unit[1])) return;
  uint8_t payload[120];
  for (int j = 0; j < 120; ++j) {
    const int k = 8 + j;
    payload[j] = static_cast<uint8_t>(unit[k] ^ ((DL_IDLE[a][k / 8] >> (7 - k % 8)) & 1));
  }
  for (int i = 0; i < 15; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 8; ++b) v = (v << 1) | payload[DL_PERM[8 * i + b]];
    byte(static_cast<uint8_t>(v));
  }
}

void DataLink::byte(uint8_t v) {
  // The loop below never leaves a whole packet (at most 74 bytes) waiting,
  // so the buffer cannot fill; the guard keeps it so.
  if (byte_len >= static_cast<int>(sizeof bytes)) byte_len = 0;
  bytes[byte_len++] = v;
  auto drop = [&](int n) {
    std::memmove(bytes, bytes + n, static_cast<size_t>(byte_len - n));
    byte_len -= n;
  };
  for (;;) {
    if (byte_len == 0) return;
    if (bytes[0] != 0x56) {
      drop(1);
      continue;
    }
    if (byte_len < 2) return;
    if (bytes[1] != 0x80) {
      drop(1);
      continue;
    }
    if (byte_len < 4) return;
    const int len = bytes[3];
    if (len >= 69) {
      osd.bad += 1;
      drop(2);
      continue;
    }
    // The layout is 0x56, 0x80, type, length, payload, XOR, CRC, thus length + 6 bytes; both
    // checks cover the first length + 4.
    if (byte_len < len + 6) return;
    uint8_t x = 0;
    for (int k = 0; k < len + 4; ++k) x ^= bytes[k];
    const uint8_t c = crc8(bytes, len + 4);
    if (x == bytes[len + 4] && c == bytes[len + 5]) {
      osd.packets += 1;
      packet(bytes[2], bytes + 4, len);
      drop(len + 6);
    } else {
      osd.bad += 1;
      // Just the two marker bytes go, so a real packet that began inside the refused one can still
      // be found.
      drop(2);
    }
  }
}

void DataLink::packet(uint8_t type, uint8_t const* payload, int length) {
  if (type == 255) {
    if (length != 15) return;
    const bool same = osd.have_status && payload[0] == osd.status[0];
    // reset() clears repeats but keeps the status, so a record matching the kept one counts from 1
    // again and told_mode() needs two fresh ones.
    osd.repeats = same ? std::min<uint32_t>(osd.repeats + 1, 1000) : 1;
    std::memcpy(osd.status, payload, 15);
    osd.have_status = 1;
    return;
  }
  if (type & 0x80) return;
  const int kind = (type >> 5) & 3;
  const int row = type & 31;
  if (row > kRowLimit[kind]) return;
  const int slots = kSlots[kind];
  const int header = slots == 30 ? 8 : 7;
  if (length < header) return;
  auto present = [&](int j) { return (payload[j / 8] >> (j % 8)) & 1; };
  int count = 0;
  for (int j = 0; j < slots; ++j) count += present(j);
  if (length < header + count) return;

  uint16_t built[53] = {};
  uint16_t value[53] = {};
  int k = 0;
  for (int j = 0; j < slots; ++j) {
    if (!present(j)) continue;
    // Low bytes come first, one per present slot, then the ninth bits, eight to a byte. With
    // header 7 and count 10, k = 8 takes bit 0 of payload[18]; a missing byte reads as 0.
    const int ninth_at = header + count + k / 8;
    const int ninth = ninth_at < length ? (payload[ninth_at] >> (k % 8)) & 1 : 0;
    value[j] = static_cast<uint16_t>(payload[header + k] | (ninth << 8));
    ++k;
  }
  if (kind == 0) {
    const uint32_t columns = static_cast<uint32_t>(payload[4]) | static_cast<uint32_t>(payload[5]) << 8 |
                             static_cast<uint32_t>(payload[6]) << 16 | static_cast<uint32_t>(payload[7]) << 24;
    int c = 0;
    for (int j = 0; j < slots; ++j) {
      // A flagged slot jumps to its spread-out column, others follow the previous slot: slot 3
      // flagged lands in column 1281 >> 8 = 5, an unflagged slot 4 then in column 6.
      const int col = (columns >> j) & 1 ? (j * 427) >> 8 : c;
      built[col] = value[j];
      c = col >= 49 ? 0 : col + 1;
    }
  } else {
    const int first = kind == 2 ? 10 : 0;
    for (int j = 0; j < slots; ++j) built[first + j] = value[j];
  }

  const int cols = kind == 3 ? 53 : 50;
  const int rows = kind == 3 ? 20 : 18;
  if (cols != osd.cols || rows != osd.rows) {
    std::memset(osd.glyph, 0, sizeof osd.glyph);
    osd.cols = cols;
    osd.rows = rows;
    osd.changes += 1;
  }
  const int target = kind == 2 ? row + 1 : row;
  if (std::memcmp(osd.glyph[target], built, sizeof built) != 0) {
    std::memcpy(osd.glyph[target], built, sizeof built);
    osd.changes += 1;
  }
}

Mode const* told_mode(Osd const& osd, Band band) {
  if (!osd.have_status || osd.repeats <= 1) return nullptr;
  for (StatusMode const& s : kStatusModes) {
    if (s.code != osd.status[0]) continue;
    for (Mode const* m : kModes) {
      if (std::string_view(s.name) == m->name && m->band == static_cast<int>(band)) return m;
    }
    // The first entry with this code decides; later entries are not tried.
    return nullptr;
  }
  return nullptr;
}

}  // namespace hdz
