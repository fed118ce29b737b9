#pragma once
// The HDZero test transmitter's data link: packets of transmitter status
// records and OSD rows, cut into 15-byte unit payloads, spread and
// scrambled into 128-bit units, eight units a link frame, and coded by the
// rate-1/2 convolutional code onto the three link cells of every symbol.
//
// Schedule: the bit stream runs on across symbols and frames (three bits a
// symbol, cells in bin order 504, 503, 502).  When a unit is due and no
// packet bytes are waiting, a status record is queued once
// `status_every_units` units have passed since the last (by default one a
// link frame of eight units), then queued OSD rows while the unit has room;
// a unit takes the next 15 waiting bytes (the tail of the last packet padded
// with zeros, which a receiver's packet search skips); with nothing waiting
// the unit is the idle unit.  OsdState models the receiver's OSD record
// after each packet so that tests can compare grids and status records.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim::hdz_tx {

// CRC-8, polynomial 0xD5, initial value 0, MSB first, no final XOR.
uint8_t crc8(const uint8_t* data, size_t n);

// "0x56 0x80 type L payload XOR CRC-8"; length must be 0..68.
std::vector<uint8_t> packet_bytes(uint8_t type, const uint8_t* payload, size_t length);

// The convolutional encoder: a 7-bit register, bit 0 the newest bit.
struct ConvEncoder {
  uint8_t state = 0;  // the six previous bits
  // Shifts the bit in; im = parity(R & 0x6D), re = parity(R & 0x4F).
  void step(int bit, int& im, int& re);
};

// The 128 bits (MSB first in 16 bytes) of unit `index` (0..7) of a link
// frame carrying the 15 payload bytes, or the idle unit when payload is null.
std::array<uint8_t, 16> unit_bits(int index, const uint8_t* payload);

// The transmitter's own picture of what a receiver's OSD record holds after
// each packet: the grid, the last status record and its repeat count.
struct OsdState {
  uint32_t changes = 0;
  int cols = 0, rows = 0;
  uint16_t glyph[20][53] = {};
  bool have_status = false;
  uint8_t status[15] = {};
  uint32_t repeats = 0;
  uint64_t packets = 0;
  void apply(uint8_t type, const uint8_t* payload, size_t length);
};

// One OSD row packet: kind 0..3 (0: 30 slots by column mask, 50 x 18; 1: 50
// slots, 50 x 18; 2: 30 slots at columns 10.., written one row lower; 3: 53
// slots, 53 x 20).  glyph[j] of slot j, 0 = slot absent; codes up to 511.
struct OsdRow {
  int kind = 1;
  int row = 0;
  std::vector<uint16_t> glyph;
  uint32_t column_mask = 0;  // kind 0 only
};
std::vector<uint8_t> osd_payload(const OsdRow& row);

struct SentPacket {
  uint64_t symbol = 0;  // the symbol whose link cells began the packet's first unit
  std::vector<uint8_t> bytes;
  OsdState after;  // OSD grid and status as a receiver holds them after this packet
};

class Link {
 public:
  struct Config {
    bool status_on = true;
    uint8_t status_code = 0xAA;
    std::string status_text = "HDZT";  // bytes 1-4
    uint8_t aspect_code = 0;           // byte 11
    int status_every_units = 8;        // one status record a link frame
    double cell_amp = 1.0;             // RMS |z| of a link cell
    size_t keep_packets = 4096;        // ground-truth packets kept
  };

  explicit Link(const Config& config) : config_(config) {}
  void set_status(bool on, uint8_t code) {
    config_.status_on = on;
    config_.status_code = code;
  }
  void send_osd(const OsdRow& row);
  // OSD rows given to send_osd and not yet queued for the air.
  size_t osd_rows_waiting() const { return osd_queue_.size(); }

  // The next symbol's three link cells (bins 504, 503, 502).
  void cells(uint64_t symbol, std::complex<double>* out);

  const std::deque<SentPacket>& sent() const { return sent_; }
  const OsdState& osd() const { return osd_; }
  uint64_t units_sent() const { return units_; }

 private:
  void next_unit(uint64_t symbol);
  void queue_packet(uint64_t symbol, uint8_t type, const std::vector<uint8_t>& payload);

  Config config_;
  ConvEncoder encoder_;
  std::array<uint8_t, 16> unit_{};
  int bit_ = 128;  // next bit of unit_; 128: a new unit is due
  int unit_index_ = 7;
  uint64_t units_ = 0;
  int since_status_ = 1 << 30;
  std::deque<uint8_t> fifo_;
  std::deque<OsdRow> osd_queue_;
  std::deque<SentPacket> sent_;
  OsdState osd_;
};

}  // namespace sim::hdz_tx
