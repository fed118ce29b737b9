// Transmit side of the Jaguar3 radio: radiotap frames into 48-byte TX
// descriptors, one frame a transfer or up to three in an aggregated one.

#include "driver/events.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/jaguar3/tx_build.h"
#include "driver/jaguar3/tx_desc.h"
#include "driver/radiotap.h"
#include "driver/tx_agg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using jaguar3::kTxDescBytes;
using jaguar3::le32;
using jaguar3::put_le32;

constexpr int kTxTimeoutMs = 20;
constexpr int kAggTimeoutMs = 50;

// The value must already be shifted into place; bits outside the mask are dropped. It changes a
// 32-bit little-endian word, so the descriptor checksum has to be filled again afterwards.
void set_bits(uint8_t* desc, int word, uint32_t mask, uint32_t value) {
  uint8_t* p = desc + 4 * word;
  put_le32(p, (le32(p) & ~mask) | (value & mask));
}

}  // namespace

// Two streams, STBC, up to 80 MHz.
TxCaps RtlJaguar3Device::GetTxCaps() { return TxCaps{1, 2, 1, 1, 1, 80}; }

// The mode supplies the rate settings for frames whose radiotap header names no rate; it does not
// override a frame that does.
void RtlJaguar3Device::SetTxMode(quarnell::TxMode mode) {
  std::lock_guard lock(tx_mode_mutex);
  tx_mode = mode;
}

void RtlJaguar3Device::ClearTxMode() {
  std::lock_guard lock(tx_mode_mutex);
  tx_mode.reset();
}

TxStats RtlJaguar3Device::GetTxStats() { return adapter.transport->tx_stats(); }

// Peeks at the low byte that the next built frame will carry, without reserving it: a send on
// another thread can take it first. The tag wraps from 255 to 0.
std::optional<uint8_t> RtlJaguar3Device::NextTxReportTag() const {
  if (config.tx.report == 0) return std::nullopt;
  return uint8_t(tx_report_seq.load());
}

bool RtlJaguar3Device::ac_queue_ok() const { return adapter.usb.bulk_out.size() > 2; }

// config.tx.queue_select is an endpoint address here, unlike the descriptor override of the same
// name. With three endpoints, queue 0 uses the third, 5 the second and 0x12 the first; with fewer,
// everything uses the first.
uint8_t RtlJaguar3Device::tx_ep_for_qsel(uint8_t qsel) const {
  if (config.tx.queue_select) return *config.tx.queue_select;
  const auto& eps = adapter.usb.bulk_out;
  size_t index = 0;
  if (eps.size() >= 3) index = qsel <= 3 ? 2 : qsel <= 7 ? 1 : 0;
  if (index < eps.size() && eps[index] != 0) return eps[index];
  if (!eps.empty()) return eps[0];
  return 2;
}

uint8_t RtlJaguar3Device::tx_ep_for_descriptor(const uint8_t* desc) const {
  return tx_ep_for_qsel(uint8_t((le32(desc + 4) >> 8) & 0x1F));
}

// build_tx_block writes this same result into the descriptor, which lets send_packets group frames
// by endpoint before building them. A rule added to one place alone would break that match.
uint8_t RtlJaguar3Device::peek_tx_qsel(const uint8_t* frame, size_t length,
                                       const quarnell::AmpduMode& mode) const {
  if (const auto& q = config.tx.desc_overrides.queue_select) return uint8_t(*q & 0x1F);
  const auto rt = jaguar3::usable_frame(frame, length);
  if (!rt || !jaguar3::is_data_frame(frame + *rt, length - *rt)) return 0x12;
  if (mode.enabled) return uint8_t(mode.tid & 0x1F);
  return ac_queue_ok() ? 0 : 0x12;
}

// Bulk packet sizes of USB SuperSpeed, high speed and full speed.
size_t RtlJaguar3Device::bulk_packet_size() const {
  const int speed = adapter.usb.speed;
  return speed >= 4 ? 1024 : speed == 3 ? 512 : 64;
}

// Writes descriptor, padding and the frame without its radiotap header, and returns the size or 0
// for an unusable frame. The caller must provide kTxDescBytes, 8 bytes per pad unit and the
// payload length. Building has effects beyond out: it can retune and it advances the mark and
// report counters.
size_t RtlJaguar3Device::build_tx_block(const uint8_t* frame, size_t length, uint8_t* out,
                                        uint8_t pad_units, const quarnell::AmpduMode& mode) {
  const auto rt = jaguar3::usable_frame(frame, length);
  if (!rt) return 0;
  const uint8_t* payload = frame + *rt;
  const size_t plen = length - *rt;

  auto r = jaguar3::read_radiotap_j3(frame, length);
  // Comes before the channel and width are read below, so rate id and subchannel are worked out
  // for the channel the frame leaves on. Channel 0 means that the header names none.
  if (r.channel > 0 && r.channel != tuned_channel_number()) FastRetune(r.channel, true);

  bool no_agg = r.flags_high & 1;
  {
    std::lock_guard lock(tx_mode_mutex);
    if (!r.rate_set && tx_mode) {
      const TxModeParams m = quarnell::tx_mode_to_params(*tx_mode);
      r.rate_code = m.rate_code;
      r.ldpc = m.ldpc;
      r.short_gi = m.short_gi;
      r.stbc = m.stbc;
      r.bandwidth = uint8_t(std::clamp(m.bw_code, 0, 2));
    }
    if (!no_agg && tx_mode) no_agg = tx_mode->no_aggregate;
  }

  bool marked = false;
  // Period 1 marks each frame and keeps its rate. With period 4, counts 0, 4, 8 and so on are
  // marked and their rate is replaced by 0xAA.
  const int32_t period = config.tx.desc_option;
  if (period > 0) {
    // Every built frame moves the count, so the period holds between marks.
    marked = mark_count.fetch_add(1) % uint64_t(period) == 0;
    if (marked && period >= 2) r.rate_code = 0xAA;
  }

  const uint8_t ch = tuned_channel_number();
  const ChannelWidth_t tuned_w = tuned_width();
  const uint8_t bw = r.bandwidth == 1 ? 1 : r.bandwidth == 2 ? 2 : 0;
  const uint8_t rate_id = jaguar3::rate_id_for_j3(r.rate_code, ch);
  const uint8_t stbc = GetTxCaps().stbc ? r.stbc : 0;

  uint8_t power_type = txpkt_type;
  if (r.dbm) {
    const int step = config.tuning.tx_power_step_index > 0 ? config.tuning.tx_power_step_index : 4;
    power_type = txpkt_type_for_idx(jaguar3::power_index_for_dbm(*r.dbm, step));
  }

  // The flag is tested again under the lock because another sender may have armed the floor
  // meanwhile. The first frame wider than 20 MHz does it, and later ones skip the lock.
  if (bw != 0 && config.tuning.igi_floor != 0 && !igi_floor_armed) {
    std::lock_guard lock(device_mutex);
    if (!igi_floor_armed) {
      const bool wide = tuned_w == CHANNEL_WIDTH_40 || tuned_w == CHANNEL_WIDTH_80;
      phydm.set_igi_floor(wide ? config.tuning.igi_floor : 0, ch);
      igi_floor_armed = true;
    }
  }

  // Bit 0 of the first receiver address byte marks a group address, as in ff:ff:ff:ff:ff:ff;
  // shorter payloads do not hold a whole address.
  const bool group = plen >= 6 && (payload[4] & 1);
  const uint8_t sub = bw == 1 && tuned_w == CHANNEL_WIDTH_80 ? 10 : 0;
  const bool no_fallback = bw != 0 && variant == jaguar3::ChipVariant::kRtl8822c;
  uint8_t* d = out;
  std::memset(d, 0, kTxDescBytes + 8 * size_t(pad_units));
  jaguar3::fill_data_tx_desc_8822c(d, uint16_t(plen), MRateToHwRate(r.rate_code), rate_id, bw,
                                   r.short_gi, r.ldpc, stbc, group, marked, sub, power_type,
                                   pad_units, no_fallback);

  set_bits(d, 1, 0x1F00, uint32_t(peek_tx_qsel(frame, length, mode)) << 8);

  // Each frame gets a number, but a report is requested on every m-th: -5 and 5 both mean numbers
  // 0, 5, 10. Widening before llabs keeps the lowest 32-bit value from overflowing.
  if (const int32_t every = config.tx.report; every != 0) {
    const uint64_t n = tx_report_seq.fetch_add(1);
    const uint64_t m = uint64_t(std::llabs(int64_t(every)));
    set_bits(d, 2, 1u << 19, n % m == 0 ? 1u << 19 : 0);
    set_bits(d, 6, 0xFFF, uint32_t(n & 0xFF));
  }

  // Bit 17 switches the per-frame limit on and the limit sits above it: 12 gives 0x300000 |
  // 0x20000 = 0x320000. The aggregation branches below may replace the limit but leave bit 17 set.
  const uint32_t retry = uint32_t(config.tx.retry_limit) & 0x3F;
  set_bits(d, 4, 0x00FE0000, 1u << 17 | retry << 18);
  const auto& ov = config.tx.desc_overrides;
  if (ov.rate_id) set_bits(d, 1, 0x001F0000, uint32_t(*ov.rate_id) << 16);
  if (config.tx.frame_option) set_bits(d, 3, 1u << 10, 1u << 10);

  bool aggregated = false;
  if (mode.enabled && jaguar3::is_data_frame(payload, plen)) {
    aggregated = true;
    set_bits(d, 2, 1u << 12 | 0x7u << 20, 1u << 12 | uint32_t(mode.density & 7) << 20);
    set_bits(d, 3, 0x1Fu << 17, uint32_t(mode.max & 0x1F) << 17);
    if (mode.no_ack) set_bits(d, 4, 0x3Fu << 18, 0);
  }
  // Runs after the session mode and replaces its density and size. It applies without a session
  // and to frames of any type.
  if (ov.agg_max) {
    aggregated = true;
    set_bits(d, 2, 1u << 12 | 0x7u << 20, 1u << 12 | uint32_t(ov.agg_density & 7) << 20);
    set_bits(d, 3, 0x1Fu << 17, uint32_t(*ov.agg_max & 0x1F) << 17);
    if (ov.retry_limit) set_bits(d, 4, 0x3Fu << 18, uint32_t(*ov.retry_limit & 0x3F) << 18);
  }
  // Comes after both aggregation sources, so a frame that forbids aggregation wins over either:
  // bit 12 is cleared and bit 16 set.
  if (aggregated && no_agg) set_bits(d, 2, 1u << 12 | 1u << 16, 1u << 16);
  jaguar3::fill_tx_desc_checksum(d);

  const size_t at = kTxDescBytes + 8 * size_t(pad_units);
  std::memcpy(out + at, payload, plen);
  return at + plen;
}

// A USB transfer that ends exactly on a packet boundary is not seen as finished without a
// zero-length packet, so one pad unit shifts the end. At high speed, 464 payload bytes plus 48
// make 512, and the pad makes it 520.
bool RtlJaguar3Device::send_one(const uint8_t* frame, size_t length,
                                const quarnell::AmpduMode& mode) {
  const auto rt = jaguar3::usable_frame(frame, length);
  if (!rt) return false;
  const size_t plen = length - *rt;
  const bool usb = adapter.transport->is_usb();
  const uint8_t pad = usb && (plen + kTxDescBytes) % bulk_packet_size() == 0 ? 1 : 0;
  std::vector<uint8_t> buf(plen + kTxDescBytes + 8 * size_t(pad), 0);
  const size_t n = build_tx_block(frame, length, buf.data(), pad, mode);
  if (n == 0) return false;
  const uint8_t ep = tx_ep_for_descriptor(buf.data());
  return adapter.transport->tx_sync_data(ep, buf.data(), n, kTxTimeoutMs) == int(n);
}

bool RtlJaguar3Device::send_packet(const uint8_t* frame, size_t length) {
  quarnell::AmpduMode mode;
  {
    std::lock_guard lock(ampdu_mutex);
    mode = ampdu_mode;
  }
  return send_one(frame, length, mode);
}

// Sends a block built for an aggregate as a transfer of its own. Its padding was chosen for the
// aggregate's length, so it is adjusted to this block's length first.
bool RtlJaguar3Device::send_built_block(uint8_t* block, size_t length) {
  const uint8_t* data = block;
  size_t size = length;
  std::vector<uint8_t> scratch;
  if (adapter.transport->is_usb() &&
      jaguar3::repad_tx_block_8822c(block, length, bulk_packet_size(), scratch)) {
    data = scratch.data();
    size = scratch.size();
  }
  const uint8_t ep = tx_ep_for_descriptor(data);
  return adapter.transport->tx_sync_data(ep, data, size, kTxTimeoutMs) == int(size);
}

// Returns how many frames were sent in full. Frames keep their order: each pass collects a group
// from e, sends it and moves e past the frames it handled.
size_t RtlJaguar3Device::send_packets(const TxPacketView* views, size_t count) {
  const uint32_t limit = config.tx.agg_max;
  if (limit < 2 || !adapter.transport->is_usb() || count == 0 || !views) {
    size_t sent = 0;
    for (size_t i = 0; views && i < count; ++i)
      if (views[i].data && send_packet(views[i].data, views[i].length)) ++sent;
    return sent;
  }
  const size_t group_max = std::min<uint32_t>(limit, 3);
  quarnell::TxAggLimits limits;
  limits.desc_bytes = kTxDescBytes;
  limits.packet_size = bulk_packet_size();
  limits.max_bytes = 20480;
  limits.max_frames = uint32_t(group_max);
  limits.max_frames_per_span = 0;
  limits.first_offset = 0;
  quarnell::AmpduMode mode;
  {
    std::lock_guard lock(ampdu_mutex);
    mode = ampdu_mode;
  }

  size_t sent = 0;
  size_t e = 0;
  std::vector<size_t> members;
  std::vector<size_t> lengths;
  std::vector<uint8_t> buf;
  while (e < count) {
    members.clear();
    lengths.clear();
    uint8_t g_ep = 0, g_ch = 0;
    std::optional<int8_t> g_dbm;
    size_t i = e;
    for (; i < count && members.size() < group_max; ++i) {
      const auto rt = jaguar3::usable_frame(views[i].data, views[i].length);
      // An unusable frame at the head is skipped. Further on it ends the group, becomes the head
      // of the next one and is skipped there.
      if (!rt) {
        if (members.empty()) {
          e = i + 1;  // skipped
          continue;
        }
        break;
      }
      const auto r = jaguar3::read_radiotap_j3(views[i].data, views[i].length);
      const uint8_t ep = tx_ep_for_qsel(peek_tx_qsel(views[i].data, views[i].length, mode));
      if (members.empty()) {
        g_ep = ep;
        g_ch = r.channel;
        g_dbm = r.dbm;
      } else {
        // One transfer leaves on one endpoint, channel and power, so a frame that differs starts a
        // new group. A frame without a channel may join: after 36, one naming none joins and one
        // naming 40 does not.
        const uint8_t against = g_ch ? g_ch : tuned_channel_number();
        if ((r.channel && r.channel != against) || r.dbm != g_dbm || ep != g_ep) break;
      }
      members.push_back(i);
      lengths.push_back(views[i].length - *rt);
    }
    if (members.empty()) {
      e = std::max(e, i);
      continue;
    }

    // The plan may take fewer frames than were collected; the rest are grouped again in the next
    // pass.
    const TxAggPlan plan = quarnell::plan_tx_agg(lengths.data(), lengths.size(), limits);
    const size_t taken = plan.blocks.size();
    if (taken <= 1 || members.size() == 1) {
      // A single frame, or none the plan could take (a first frame above
      // the byte limit): the first goes alone, grouping goes on after it.
      if (send_one(views[members[0]].data, views[members[0]].length, mode)) ++sent;
      e = members[0] + 1;
      continue;
    }

    buf.assign(size_t(plan.total), 0);
    size_t built = 0;
    bool failed = false;
    for (size_t k = 0; k < taken; ++k) {
      const auto& v = views[members[k]];
      const auto& b = plan.blocks[k];
      const uint8_t pad = k == 0 ? plan.first_offset : 0;
      // build_tx_block does not know the buffer's size, so the fit is checked before it writes.
      if (b.offset + kTxDescBytes + 8 * pad + lengths[k] > buf.size() ||
          build_tx_block(v.data, v.length, buf.data() + b.offset, pad, mode) == 0) {
        failed = true;
        break;
      }
      ++built;
    }
    // Blocks already built are sent as they are, since building them again would use up a second
    // report number and mark count. The frame that failed is left out, and the ones after it go
    // singly.
    if (failed) {
      logger->warn(
          "8822C aggregated TX: frame {} of the batch is malformed (build_tx_block refused its "
          "radiotap/length) - dropped",
          members[built]);
      for (size_t k = 0; k < built; ++k) {
        const auto& b = plan.blocks[k];
        if (send_built_block(buf.data() + b.offset, size_t(b.length))) ++sent;
      }
      for (size_t k = built + 1; k < taken; ++k)
        if (send_one(views[members[k]].data, views[members[k]].length, mode)) ++sent;
      e = members[taken - 1] + 1;
      continue;
    }

    // The finished descriptors are checked, not the earlier prediction, because a whole aggregate
    // goes to a single endpoint.
    bool same_ep = true;
    const uint8_t ep = tx_ep_for_descriptor(buf.data() + plan.blocks[0].offset);
    for (size_t k = 1; k < taken; ++k)
      same_ep = same_ep && tx_ep_for_descriptor(buf.data() + plan.blocks[k].offset) == ep;
    if (!same_ep) {
      logger->warn(
          "8822C aggregated TX: built descriptors span endpoints (peek/build mismatch) - sending "
          "{} blocks singly",
          taken);
      for (size_t k = 0; k < taken; ++k) {
        const auto& b = plan.blocks[k];
        if (send_built_block(buf.data() + b.offset, size_t(b.length))) ++sent;
      }
    } else {
      uint8_t* first = buf.data() + plan.blocks[0].offset;
      // The block count is written just before the joint send, so blocks sent singly on the paths
      // above do not carry it. The checksum covers the change and must be filled again.
      set_bits(first, 7, 0xFF000000u, uint32_t(taken) << 24);
      jaguar3::fill_tx_desc_checksum(first);
      const int n = adapter.transport->tx_sync_data(ep, buf.data(), buf.size(), kAggTimeoutMs);
      // A partial transfer counts none of its frames as sent. A negative result is not logged as
      // short but still shows in the event.
      const bool ok = n == int(buf.size());
      if (n >= 0 && !ok) {
        logger->error("8822C aggregated TX short on EP 0x{:02x}: {}/{} ({} frames dropped)", ep, n,
                      buf.size(), taken);
      }
      quarnell::Ev(logger->sink, "tx.agg")
          .f("frames", (unsigned long long)taken)
          .f("bytes", (unsigned long long)buf.size())
          .f("sent", (long long)n)
          .f("shim", plan.first_offset != 0)
          .f("ok", ok)
          .emit();
      if (ok) sent += taken;
    }
    e = members[taken - 1] + 1;
  }
  return sent;
}
