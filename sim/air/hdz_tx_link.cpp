/*
 * Turns queued OSD rows and periodic status records into a coded bit stream, three constellation
 * cells per call. Rows wait in a queue until the byte FIFO runs low, then become packets with
 * checksums, and the FIFO is cut into 15-byte payloads that are permuted, masked and
 * convolutionally encoded. Each queued packet is also decoded straight away into a model of the
 * receiver's display, and a snapshot is kept beside its bytes. FIFO, unit position and encoder
 * state carry over between calls, so the cells must be drawn in transmission order.
 */
#include "sim/air/hdz_tx_link.h"

#include "sim/air/hdz_tx_tables.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim::hdz_tx {

namespace {

int parity(unsigned v) { return __builtin_parity(v); }

// CRC-8 with polynomial 0xD5, most significant bit first. For example t[1] is 0xD5: seven shifts
// bring the bit to the top and the eighth folds in the polynomial.
struct CrcTable {
  uint8_t t[256];
  CrcTable() {
    for (int v = 0; v < 256; ++v) {
      unsigned c = unsigned(v);
      for (int k = 0; k < 8; ++k) c = (c & 0x80) ? ((c << 1) ^ 0xD5) & 0xFF : (c << 1) & 0xFF;
      t[v] = uint8_t(c);
    }
  }
};
const CrcTable kCrc;

// Slots of an OSD kind and the bytes of its mask header.
int slots_of(int kind) { return kind == 1 ? 50 : kind == 3 ? 53 : 30; }
// One presence bit per slot: 50 or 53 slots take 7 bytes. The 30 slots of kinds 0 and 2 take 4,
// and kind 0 uses the other 4 for its column mask.
int header_of(int kind) { return (kind == 0 || kind == 2) ? 8 : 7; }

}  // namespace

uint8_t crc8(const uint8_t* data, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; ++i) c = kCrc.t[c ^ data[i]];
  return c;
}

std::vector<uint8_t> packet_bytes(uint8_t type, const uint8_t* payload, size_t length) {
  if (length > 68) throw std::invalid_argument("HDZero packet payload longer than 68 bytes");
  std::vector<uint8_t> p(length + 6);
  p[0] = 0x56;
  p[1] = 0x80;
  p[2] = type;
  p[3] = uint8_t(length);
  for (size_t i = 0; i < length; ++i) p[4 + i] = payload[i];
  // Drops the two trailer bytes again, so that both checksums cover exactly the header and
  // payload; the CRC does not include the XOR byte.
  p.resize(length + 4);
  uint8_t x = 0;
  for (uint8_t v : p) x ^= v;
  const uint8_t c = crc8(p.data(), p.size());
  p.push_back(x);
  p.push_back(c);
  return p;
}

// Rate 1/2 code of constraint length 7 with the newest bit in bit 0; the state holds the last six
// input bits.
void ConvEncoder::step(int bit, int& im, int& re) {
  const unsigned r = (unsigned(state) << 1 | unsigned(bit & 1)) & 0x7F;
  im = parity(r & 0x6D);
  re = parity(r & 0x4F);
  state = uint8_t(r & 0x3F);
}

// The idle row doubles as a mask. Payload bits are permuted and XORed onto bytes 1-15, so an
// all-zero payload leaves those bytes as in the idle unit and only the top two bits of byte 0 mark
// it as payload.
std::array<uint8_t, 16> unit_bits(int index, const uint8_t* payload) {
  std::array<uint8_t, 16> u{};
  const uint8_t* idle = DL_IDLE[index & 7];
  std::copy(idle, idle + 16, u.begin());
  if (!payload) return u;
  // Unit bits 0 and 1 say "payload"; bits 2-7 keep the header the idle row has.
  u[0] = uint8_t(u[0] | 0xC0);
  uint8_t spread[15] = {};
  for (int i = 0; i < 15; ++i) {
    for (int k = 0; k < 8; ++k) {
      if ((payload[i] >> (7 - k)) & 1) {
        const int j = DL_PERM[8 * i + k];
        spread[j >> 3] = uint8_t(spread[j >> 3] | (0x80 >> (j & 7)));
      }
    }
  }
  for (int i = 0; i < 15; ++i) u[size_t(1 + i)] ^= spread[i];
  return u;
}

// Layout: presence mask, low glyph bytes of the present slots, then their ninth bits packed LSB
// first. Glyph 0 means absent. A full kind 3 row takes 7 + 53 + 7 = 67 bytes, within the 68-byte
// packet limit.
std::vector<uint8_t> osd_payload(const OsdRow& row) {
  const int slots = slots_of(row.kind);
  std::vector<uint8_t> p(size_t(header_of(row.kind)), 0);
  std::vector<uint16_t> present;
  for (int j = 0; j < slots && j < int(row.glyph.size()); ++j) {
    if (row.glyph[size_t(j)] == 0) continue;
    p[size_t(j >> 3)] = uint8_t(p[size_t(j >> 3)] | (1 << (j & 7)));
    present.push_back(row.glyph[size_t(j)]);
  }
  if (row.kind == 0) {
    for (int k = 0; k < 4; ++k) p[size_t(4 + k)] = uint8_t(row.column_mask >> (8 * k));
  }
  for (uint16_t g : present) p.push_back(uint8_t(g & 0xFF));
  std::vector<uint8_t> ninth((present.size() + 7) / 8, 0);
  for (size_t k = 0; k < present.size(); ++k) {
    if (present[k] & 0x100) ninth[k >> 3] = uint8_t(ninth[k >> 3] | (1 << (k & 7)));
  }
  p.insert(p.end(), ninth.begin(), ninth.end());
  return p;
}

void OsdState::apply(uint8_t type, const uint8_t* payload, size_t length) {
  ++packets;
  if (type == 255) {
    if (length != 15) return;
    // Counts consecutive records with the same first byte, up to 1000; changes in the other bytes
    // do not restart it.
    repeats = (have_status && payload[0] == status[0]) ? std::min<uint32_t>(repeats + 1, 1000) : 1;
    std::copy(payload, payload + 15, status);
    have_status = true;
    return;
  }
  const int kind = (type >> 5) & 3;
  const int row = type & 31;
  const int limit = kind == 0 || kind == 2 ? 15 : kind == 1 ? 17 : 19;
  const int slots = slots_of(kind);
  const size_t header = size_t(header_of(kind));
  if ((type & 0x80) || row > limit || length < header) return;
  std::vector<int> present;
  for (int j = 0; j < slots; ++j) {
    if ((payload[j >> 3] >> (j & 7)) & 1) present.push_back(j);
  }
  // Only the low bytes are required; ninth bits beyond the end of the payload read as 0.
  if (length < header + present.size()) return;
  uint16_t built[53] = {};
  uint32_t mask = 0;
  if (kind == 0) {
    for (int k = 0; k < 4; ++k) mask |= uint32_t(payload[4 + k]) << (8 * k);
  }
  auto ninth_bit = [&](size_t k) -> int {
    const size_t at = header + present.size() + k / 8;
    return at < length ? (payload[at] >> (k & 7)) & 1 : 0;
  };
  size_t k = 0;
  int c = 0;
  for (int j = 0; j < slots; ++j) {
    int col = kind == 2 ? 10 + j : j;
    if (kind == 0) {
      // A set mask bit places slot j at column j * 427 / 256, rounded down; otherwise the slot
      // follows the previous one. With only bit 3 set, slots 0-4 land on columns 0, 1, 2, 5 and 6.
      // Slot 29 reaches at most column 48.
      col = ((mask >> j) & 1) ? (j * 427) >> 8 : c;
      c = col >= 49 ? 0 : col + 1;
    }
    const bool here = (payload[j >> 3] >> (j & 7)) & 1;
    if (here) {
      built[col] = uint16_t(payload[header + k] | ninth_bit(k) << 8);
      ++k;
    } else if (kind == 0) {
      built[col] = 0;
    }
  }
  const int want_cols = kind == 3 ? 53 : 50, want_rows = kind == 3 ? 20 : 18;
  // A switch between the 50 x 18 and 53 x 20 grids blanks the whole display before the new row is
  // stored.
  if (want_cols != cols || want_rows != rows) {
    for (auto& r : glyph) std::fill(std::begin(r), std::end(r), 0);
    cols = want_cols;
    rows = want_rows;
    ++changes;
  }
  uint16_t* target = glyph[kind == 2 ? row + 1 : row];
  // The packet replaces the entire row, so absent slots become blank; resending an identical row
  // does not count as a change.
  if (!std::equal(built, built + 53, target)) {
    std::copy(built, built + 53, target);
    ++changes;
  }
}

void Link::send_osd(const OsdRow& row) {
  if (row.kind < 0 || row.kind > 3) throw std::invalid_argument("OSD kind must be 0..3");
  osd_queue_.push_back(row);
}

void Link::queue_packet(uint64_t symbol, uint8_t type, const std::vector<uint8_t>& payload) {
  SentPacket s;
  s.symbol = symbol;
  s.bytes = packet_bytes(type, payload.data(), payload.size());
  // The model is updated when the packet enters the FIFO, before its bits are sent, so `after` is
  // the display once this packet has been received.
  osd_.apply(type, payload.data(), payload.size());
  s.after = osd_;
  fifo_.insert(fifo_.end(), s.bytes.begin(), s.bytes.end());
  sent_.push_back(std::move(s));
  while (sent_.size() > config_.keep_packets) sent_.pop_front();
}

void Link::next_unit(uint64_t symbol) {
  unit_index_ = (unit_index_ + 1) & 7;
  ++units_;
  ++since_status_;
  // A status record when one is due and nothing is in flight, then queued
  // OSD rows while they fit the unit; a unit's tail is padded with zeros,
  // which the receiver's packet search skips.
  if (fifo_.empty() && config_.status_on && since_status_ >= config_.status_every_units) {
    std::vector<uint8_t> rec(15, 0);
    rec[0] = config_.status_code;
    for (size_t i = 0; i < 4 && i < config_.status_text.size(); ++i) {
      rec[1 + i] = uint8_t(config_.status_text[i]);
    }
    rec[11] = config_.aspect_code;
    queue_packet(symbol, 255, rec);
    since_status_ = 0;
  }
  // A packet may span units: 10 glyphs of kind 1 give 7 + 10 + 2 payload bytes plus 6 of framing,
  // 25 in all, sent as 15 and then 10 with the next packet behind them.
  while (fifo_.size() < 15 && !osd_queue_.empty()) {
    const OsdRow row = osd_queue_.front();
    osd_queue_.pop_front();
    const uint8_t type = uint8_t((row.kind & 3) << 5 | (row.row & 31));
    queue_packet(symbol, type, osd_payload(row));
  }
  if (fifo_.empty()) {
    unit_ = unit_bits(unit_index_, nullptr);
  } else {
    uint8_t payload[15] = {};
    for (int i = 0; i < 15 && !fifo_.empty(); ++i) {
      payload[i] = fifo_.front();
      fifo_.pop_front();
    }
    unit_ = unit_bits(unit_index_, payload);
  }
  bit_ = 0;
}

void Link::cells(uint64_t symbol, std::complex<double>* out) {
  const double a = config_.cell_amp / std::sqrt(2.0);
  for (int c = 0; c < 3; ++c) {
    // 128 is not a multiple of 3, so a unit can end in the middle of a call. The encoder is not
    // reset there, and its first outputs in the new unit still depend on the old one.
    if (bit_ == 128) next_unit(symbol);
    const int b = (unit_[size_t(bit_ >> 3)] >> (7 - (bit_ & 7))) & 1;
    ++bit_;
    int im = 0, re = 0;
    encoder_.step(b, im, re);
    out[c] = {re ? a : -a, im ? a : -a};
  }
}

}  // namespace sim::hdz_tx
