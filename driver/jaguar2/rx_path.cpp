/*
 * Turns bulk-IN transfers into Packets and keeps the running figures drawn from them. on_transfer
 * does the work on the receive thread: it lets the crystal trim act first, then checks, decodes
 * and delivers one descriptor after another. Good frames add to the quality sums, the path
 * activity and the CFO sums, and cfo_tick later spends the CFO sums. The quality sums sit behind
 * quality_mutex_ because take_quality and sums may be called from other threads, while the CFO
 * state has no lock.
 */
#include "driver/jaguar2/rx_path.h"

#include "driver/clock.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace jaguar2 {

namespace {

constexpr auto kCfoPeriod = std::chrono::seconds(2);
constexpr uint16_t kAfe0024 = 0x0024;  // crystal cap in bits 25-30
constexpr uint16_t kAfe0028 = 0x0028;  // and again in bits 1-6
constexpr size_t kPhyStatusBytes = 28;  // the last byte read is the SNR of path D

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The bandwidth code of an OFDM, HT or VHT frame from its PHY status: the
// legacy sub-channel below rate 12, the HT/VHT one from 12 on, where 0 means
// the frame filled the channel as tuned.
uint8_t bw_code(uint8_t rate, uint8_t sub_byte, uint8_t width_code) {
  // Codes 1-8 are read as 20 MHz, 9-12 as 40 and 13-15 as 80. A VHT frame with sub_byte 0x90 gives
  // sub 9 and so code 1; with 0x00 it takes width_code.
  const uint8_t sub = rate >= 12 ? uint8_t(sub_byte >> 4) : uint8_t(sub_byte & 0x0F);
  if (rate >= 12 && sub == 0) return width_code;
  if (sub >= 13) return 2;
  if (sub >= 9) return 1;
  return 0;
}

// Reads bytes 4-15 of the report, so the caller must have checked for at least 16 bytes.
quarnell::TxReport read_tx_report(const uint8_t* c) {
  const uint32_t w4 = le32(c + 4);
  const uint32_t w8 = le32(c + 8);
  const uint32_t w12 = le32(c + 12);
  quarnell::TxReport r;
  r.present = 1;
  r.queue = uint8_t((w4 >> 8) & 0x1F);
  r.missed = uint8_t((w4 >> 13) & 0x07);
  r.macid = uint8_t((w4 >> 16) & 0x7F);
  r.queue_time_raw = uint16_t(w8);
  r.tag = uint8_t(w8 >> 16);
  r.rts_retries = uint8_t((w8 >> 24) & 0x0F);
  r.bmc = ((w8 >> 29) & 1) != 0;
  r.state = uint8_t(w8 >> 30);
  r.retries = uint8_t(w12 & 0x3F);
  r.final_rate = uint8_t((w12 >> 8) & 0x7F);
  return r;
}

}  // namespace

RxPath::RxPath(RtlAdapter adapter, std::shared_ptr<Logger> logger, uint8_t paths, XtalCap& xtal,
               ReportSink report)
    : adapter_(std::move(adapter)), logger_(std::move(logger)), xtal_(xtal), report_(std::move(report)) {
  std::lock_guard lock(activity_.mutex);
  activity_.paths = paths;
}

void RxPath::begin_cfo_tracking() {
  // A fresh tracker drops the direction, sums and hysteresis state of an earlier loop. It is
  // enabled only after both reads succeed, since each trim write rebuilds the whole register from
  // these bases.
  cfo_ = CfoTracker{};
  try {
    cfo_.base_0024 = adapter_.transport->read32(kAfe0024) & 0x81FFFFFFu;
    cfo_.base_0028 = adapter_.transport->read32(kAfe0028) & 0xFFFFFF81u;
  } catch (const std::exception&) {
    logger_->info("Jaguar2 cfo.track: AFE base read failed — disabled");
    return;
  }
  cfo_.enabled = true;
  cfo_.due = quarnell::clock().now() + kCfoPeriod;
}

// Runs from on_transfer, so time is checked only when a transfer arrives. A period without samples
// changes nothing and keeps the step history.
void RxPath::cfo_tick() {
  if (quarnell::clock().now() < cfo_.due) return;
  cfo_.due += kCfoPeriod;
  if (cfo_.samples == 0) return;
  // A sum of 500 over 100 frames is a mean of 5, scaled to 12.5, which is enough to start
  // stepping.
  const double cfo = double(cfo_.sum) / double(cfo_.samples) * 2.5;
  cfo_.sum = 0;
  cfo_.samples = 0;
  const double a = std::fabs(cfo);

  // A step that made the offset worse went the wrong way: the next one
  // goes the other way.
  if (cfo_.just_stepped && a > cfo_.prev_abs + 1.0) cfo_.reversed = !cfo_.reversed;
  cfo_.just_stepped = false;

  // Hysteresis between 10 and 11, so that a mean sitting at the edge does
  // not walk the crystal back and forth.
  if (cfo_.active) {
    if (a <= 10.0) {
      cfo_.active = false;
      cfo_.prev_abs = a;
      return;
    }
  } else if (a > 11.0) {
    cfo_.active = true;
  } else {
    cfo_.prev_abs = a;
    return;
  }

  // A positive offset raises the cap and a negative one lowers it; reversed swaps the two.
  const int step = (cfo > 0) != cfo_.reversed ? 1 : -1;
  int next = 0;
  {
    // The lock spans reading the cap, both register writes and the store, so another writer of the
    // cap cannot slip in between and leave the registers and the value different.
    std::lock_guard lock(xtal_.mutex);
    const int in_use = xtal_.value.load();
    // An unknown cap (-1) is taken as 32, the middle of the range.
    const int cap = in_use < 0 ? 32 : in_use;
    next = std::clamp(cap + step, 0, 63);
    cfo_.prev_abs = a;
    // At 0 or 63 no step is possible. just_stepped stays false, so the next period does not judge
    // a step that never happened.
    if (next == cap) return;
    cfo_.just_stepped = true;
    adapter_.rtw_write<uint32_t>(kAfe0024, uint32_t(next) << 25 | cfo_.base_0024);
    adapter_.rtw_write<uint32_t>(kAfe0028, uint32_t(next) << 1 | cfo_.base_0028);
    xtal_.value.store(next);
  }
  logger_->info("Jaguar2 cfo.track: cfo~{} (raw*2.5) xtal_cap=0x{:02x}", int(cfo), next);
}

void RxPath::on_transfer(const uint8_t* data, int length) {
  if (cfo_.enabled) cfo_tick();
  const uint64_t n = transfers_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 8) logger_->info("Jaguar2 RX: completion #{} -> {} bytes", n, length);
  // Also catches a negative length before it is turned into size_t. Such a transfer is counted but
  // yields no frames.
  if (length < int(kRxDescBytes)) return;
  if (data == nullptr) {
    quarnell::emit_rx_parse_abort(logger_->sink, nullptr, size_t(length), 0, length, 0, 0, 0, aborts_);
    return;
  }

  const size_t total = size_t(length);
  const uint8_t width_code = width_code_.load(std::memory_order_relaxed);
  size_t off = 0;
  // The last frame's padding need not be in the transfer: the next offset
  // may lie past its end.
  while (off < total && total - off >= kRxDescBytes) {
    const uint8_t* d = data + off;
    const uint32_t w0 = le32(d);
    const uint32_t pkt_len = w0 & 0x3FFF;
    const uint32_t drvinfo = ((w0 >> 16) & 0x0F) * 8;
    const uint32_t shift = (w0 >> 24) & 0x03;
    const size_t remaining = total - off;
    // At most 24 + 120 + 3 + 16383 bytes, so the sum cannot overflow. Everything decoded below
    // relies on this check against the bytes left.
    const size_t need = kRxDescBytes + drvinfo + shift + pkt_len;
    // The lengths are the only way to find the next descriptor, so one bad descriptor gives up the
    // rest of the transfer.
    if (pkt_len == 0 || need > remaining) {
      quarnell::emit_rx_parse_abort(logger_->sink, d, remaining, int64_t(off), length, pkt_len, drvinfo,
                                    shift, aborts_);
      return;
    }
    // At offset 0, a 100-byte frame with 32 bytes of driver information needs 156 bytes, and the
    // next descriptor is at 160.
    const size_t next = (off + need + 7) & ~size_t(7);

    // Without a callback, reports, quality sums and CFO samples are skipped too.
    if (!callback_) {
      descriptors_.fetch_add(1, std::memory_order_relaxed);
      off = next;
      continue;
    }

    const uint32_t w1 = le32(d + 4);
    const uint32_t w2 = le32(d + 8);
    Packet p;
    p.length = uint16_t(pkt_len);
    p.phy_status = uint8_t((w0 >> 26) & 1);
    p.drvinfo_bytes = uint8_t(drvinfo);
    p.shift = uint8_t(shift);
    p.crc_err = uint8_t((w0 >> 14) & 1);
    p.icv_err = uint8_t((w0 >> 15) & 1);
    p.tsf_low = le32(d + 20);
    p.rate = uint16_t(d[12] & 0x7F);
    p.ampdu = uint8_t((w1 >> 15) & 1);
    p.ppdu_count = uint8_t((w2 >> 29) & 3);
    // Points into the transfer buffer; the frame is not copied.
    p.data = d + kRxDescBytes + drvinfo + shift;
    p.data_length = pkt_len;

    if (w2 & (1u << 28)) {
      p.kind = kPacketC2h;
      const uint8_t* c = p.data;
      // The length test comes first because read_tx_report reads up to byte 15. The report reaches
      // the sink before the callback sees the same packet.
      if (pkt_len >= 16 && c[0] == 0xFF && c[2] == 0x0F && report_) report_(read_tx_report(c));
    } else if (p.phy_status && drvinfo >= kPhyStatusBytes) {
      const uint8_t* phy = d + kRxDescBytes;
      const bool ofdm = p.rate >= 4;
      if (ofdm) {
        for (int k = 0; k < 4; ++k) {
          p.power[size_t(k)] = phy[1 + k];
          p.evm[size_t(k)] = int8_t(phy[16 + k]);
          p.snr[size_t(k)] = int8_t(phy[24 + k]);
        }
        p.bw_code = bw_code(uint8_t(p.rate), phy[5], width_code);
        p.ldpc = uint8_t((phy[7] >> 5) & 1);
        p.stbc = uint8_t((phy[7] >> 6) & 1);
        p.cfo_tail_a = int8_t(phy[20]);
      } else {
        // A CCK frame gives only the path-A power here.
        p.power[0] = phy[1];
      }
      // Frames with a CRC error still reach the callback but stay out of every average.
      if (!p.crc_err) {
        const int power = p.power[0];
        const int snr = p.snr[0];
        const int evm = p.evm[0];
        {
          std::lock_guard lock(quality_mutex_);
          RxQualitySums& q = quality_;
          // A zero counts as no reading, so power, SNR and EVM each keep a divisor of their own.
          if (power != 0) {
            ++q.frames;
            q.power_sum += power;
            q.power_max = std::max(q.power_max, power);
          }
          if (snr != 0) {
            q.snr_sum += snr;
            ++q.snr_samples;
            q.snr_min = std::min(q.snr_min, snr);
            // Power 60 is -50 dBm; an SNR of 40 half dB takes off 20 dB, which puts the noise at
            // -70 dBm.
            q.noise_sum += double(power - 110) - snr * 0.5;
            ++q.noise_samples;
          }
          if (evm != 0) {
            q.evm_sum += evm;
            ++q.evm_samples;
          }
        }
        activity_.feed(p.power.data(), p.snr.data(), p.evm.data());
        if (ofdm && cfo_.enabled) {
          cfo_.sum += p.cfo_tail_a;
          ++cfo_.samples;
        }
      }
    }

    // If the callback throws, this descriptor is not counted and the rest of the transfer is
    // dropped.
    callback_(p);
    descriptors_.fetch_add(1, std::memory_order_relaxed);
    off = next;
  }
}

quarnell::RxQualitySnapshot RxPath::take_quality() {
  quarnell::RxQualitySnapshot s;
  // Held through the reset below, so a frame arriving meanwhile falls wholly into the next window.
  std::lock_guard lock(quality_mutex_);
  const RxQualitySums& q = quality_;
  s.frames = int(q.frames);
  if (q.frames > 0) {
    s.rssi_avg_raw = int(q.power_sum / int64_t(q.frames));
    s.rssi_max_raw = q.power_max;
  }
  if (q.snr_samples > 0) {
    // Integer division drops the fraction toward zero: -101 over 2 samples gives -50.
    s.snr_avg_hdb = int(q.snr_sum / int64_t(q.snr_samples));
    s.snr_min_hdb = q.snr_min;
    s.snr_valid = true;
  }
  if (q.evm_samples > 0) {
    s.evm_avg_hdb = int(q.evm_sum / int64_t(q.evm_samples));
    s.evm_valid = true;
  }
  if (q.noise_samples > 0) {
    s.noise_dbm = q.noise_sum / double(q.noise_samples);
    s.noise_valid = true;
  }
  quality_ = RxQualitySums{};
  return s;
}

// Copies the sums without starting a new window, unlike take_quality.
RxQualitySums RxPath::sums() {
  std::lock_guard lock(quality_mutex_);
  return quality_;
}

}  // namespace jaguar2
