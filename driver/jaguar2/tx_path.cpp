/*
 * Turns frames that begin with a radiotap header into transmit blocks, each a descriptor followed
 * by the 802.11 frame, and sends them over bulk-OUT. build_tx_block is the shared core: it reads
 * the radiotap requests, fills in what they leave open from the hooks and the configuration,
 * writes the descriptor and copies the frame behind it. send_packet sends one block per transfer,
 * while send_packets packs runs of compatible frames into one and falls back to send_packet where
 * that does not work out. Descriptor fields are written in layers, so later writes win and the
 * checksum has to come last.
 */
#include "driver/jaguar2/tx_path.h"

#include "driver/events.h"
#include "driver/radiotap.h"
#include "driver/tx_agg.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace jaguar2 {

namespace {

constexpr uint32_t kMaxAggBytes = 20480;
// Upper bound on the configured tx.agg_max.
constexpr size_t kMaxAggFrames = 3;
constexpr uint8_t kQueueManagement = 0x12;

// Writes bits lo..lo+width-1 of the descriptor word.
void set_bits(uint8_t* desc, int word, int lo, int width, uint32_t value) {
  uint8_t* p = desc + 4 * word;
  // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. The value is
  // masked as well, so one that is too wide cannot spill into the neighbouring fields.
  const uint32_t mask = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << lo;
  put_le32(p, (get_le32(p) & ~mask) | ((value << lo) & mask));
}

// Legacy rate codes count in 500 kb/s units: 2, 4, 11 and 22 are 1, 2, 5.5 and 11 Mb/s.
bool is_cck(uint8_t rate_code) { return rate_code == 2 || rate_code == 4 || rate_code == 11 || rate_code == 22; }

// Radiotap field indexes read here.
enum : int {
  kRtRate = 2,
  kRtChannel = 3,
  kRtDbmTxPower = 10,
  kRtMcs = 19,
  kRtVht = 21,
};

}  // namespace

// Expects a zeroed descriptor, since set_bits leaves all other bits as they were. build_tx_block
// overwrites several of these defaults afterwards, among them the retry limit, and then renews the
// checksum.
void fill_data_tx_desc_8822b(uint8_t* desc, uint32_t frame_length, uint8_t hw_rate, uint8_t rate_id,
                             uint8_t bandwidth, bool short_gi, bool ldpc, uint8_t stbc, bool broadcast,
                             uint8_t /*header_words*/, bool ndpa, uint8_t sub_channel, uint8_t power_step,
                             uint8_t pad) {
  set_bits(desc, 0, 0, 16, frame_length);
  set_bits(desc, 0, 16, 8, uint32_t(kTxDescBytes));
  set_bits(desc, 0, 24, 1, broadcast && !ndpa ? 1 : 0);
  set_bits(desc, 0, 26, 1, 1);
  set_bits(desc, 0, 31, 1, 1);
  set_bits(desc, 1, 0, 7, 1);
  set_bits(desc, 1, 8, 5, kQueueManagement);
  set_bits(desc, 1, 16, 5, rate_id);
  // Counts 8-byte units between descriptor and frame: with 1 the frame starts at byte 56 instead
  // of 48.
  set_bits(desc, 1, 24, 5, pad ? 1 : 0);
  set_bits(desc, 2, 24, 6, 0x3F);
  set_bits(desc, 3, 8, 1, 1);
  if (ndpa) {
    set_bits(desc, 3, 10, 1, 1);
    set_bits(desc, 3, 15, 1, 1);
    set_bits(desc, 3, 22, 2, 1);
  }
  set_bits(desc, 4, 0, 7, hw_rate);
  set_bits(desc, 4, 17, 1, 1);
  set_bits(desc, 4, 18, 6, 12);
  set_bits(desc, 5, 0, 4, sub_channel);
  set_bits(desc, 5, 4, 1, short_gi ? 1 : 0);
  set_bits(desc, 5, 5, 2, bandwidth);
  set_bits(desc, 5, 7, 1, ldpc ? 1 : 0);
  set_bits(desc, 5, 8, 2, stbc);
  if (power_step != 0) set_bits(desc, 5, 28, 3, power_step);
  set_bits(desc, 6, 0, 12, 1);
  set_bits(desc, 8, 15, 1, ndpa ? 0 : 1);
  set_tx_desc_checksum(desc);
}

std::optional<size_t> radiotap_length(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 8) return std::nullopt;
  const size_t rt = size_t(frame[2] | frame[3] << 8);
  // At least one byte must follow the header. build_tx_block and is_data_frame rely on this when
  // they read the first frame byte.
  if (rt == 0 || length <= rt) return std::nullopt;
  return rt;
}

// A header the iterator rejects gives the default request. An error further on ends the walk but
// keeps the fields read so far, and a later rate field replaces an earlier one.
RadiotapRequest read_radiotap(const uint8_t* frame, size_t length) {
  RadiotapRequest r;
  ieee80211_radiotap_iterator it;
  const int max = int(std::min<size_t>(length, INT_MAX));
  if (ieee80211_radiotap_iterator_init(&it, frame, max, nullptr) != 0) return r;
  while (ieee80211_radiotap_iterator_next(&it) == 0) {
    // Field numbers have the meanings used below only inside the radiotap namespace; in a vendor
    // namespace the same number is something else.
    if (!it.is_radiotap_ns) continue;
    const uint8_t* a = it.this_arg;
    switch (it.this_arg_index) {
      case kRtRate:
        r.rate_code = a[0];
        r.rate_given = true;
        break;
      case kRtChannel: {
        // Only the frequency is used: 2437 gives (2437 - 2407) / 5 = 6 and 5180 gives 36. The top,
        // 6265, gives 253 and still fits eight bits. Any other frequency becomes 0, which means no
        // channel request.
        const unsigned f = unsigned(a[0] | a[1] << 8);
        if (f == 2484) {
          r.channel = 14;
        } else if (f >= 2412 && f <= 2472) {
          r.channel = uint8_t((f - 2407) / 5);
        } else if (f >= 5000 && f <= 6265) {
          r.channel = uint8_t((f - 5000) / 5);
        } else {
          r.channel = 0;
        }
        break;
      }
      case kRtDbmTxPower:
        r.dbm_power = int8_t(a[0]);
        break;
      case kRtMcs: {
        const uint8_t known = a[0], flags = a[1], index = a[2];
        // HT codes run from 0x80 to 0x9F, so MCS 7 is 0x87. Without a usable index the rate counts
        // as not given, and a stored TX mode may then take over.
        if ((known & 0x02) && index < 32) {
          r.rate_code = uint8_t(0x80 + index);
          r.rate_given = true;
        }
        r.short_gi = (flags & 0x04) != 0;
        if (known & 0x10) r.ldpc = (flags & 0x10) != 0;
        r.stbc = (known & 0x20) ? uint8_t((flags >> 5) & 3) : 0;
        if ((flags & 0x03) == 1) r.bandwidth = 1;
        break;
      }
      case kRtVht: {
        const unsigned known = unsigned(a[0] | a[1] << 8);
        const uint8_t flags = a[2], bw = a[3] & 0x1F, user0 = a[4], coding = a[8];
        if ((known & 0x04) && (flags & 0x04)) r.short_gi = true;
        if ((known & 0x01) && (flags & 0x01)) r.stbc = 1;
        // Codes 1-3 are sent as 40 MHz and 4-10 as 80, sub-channel variants included; anything
        // else becomes 20.
        if (known & 0x40) r.bandwidth = bw >= 1 && bw <= 3 ? 1 : bw >= 4 && bw <= 10 ? 2 : 0;
        if (coding & 0x01) r.ldpc = true;
        // Only the first user is read. Clamping to 4 streams and MCS 9 keeps the code within 199.
        const unsigned streams = std::min(user0 & 0x0Fu, 4u);
        const unsigned mcs = std::min(unsigned(user0 >> 4), 9u);
        if (streams != 0) {
          // One stream at MCS 0 gives 0x96 + 10 = 0xA0, two streams at MCS 0 give 0xAA and at MCS
          // 9 give 0xB3.
          r.rate_code = uint8_t(0x96 + 10 * streams + mcs);
          r.rate_given = true;
        }
        break;
      }
      default:
        break;
    }
  }
  return r;
}

// The order of the tests matters: two or more VHT streams start at 0xAA, one stream at 0xA0, HT
// lies below, and what is left at the end is legacy OFDM. Rate 12 (6 Mb/s) gives 6 on channel 6
// and 7 on channel 36.
uint8_t rate_id_for(uint8_t rate_code, uint8_t channel) {
  const bool five = channel >= 15;
  if (rate_code >= 0xAA) return 9;
  if (rate_code >= 0xA0) return 10;
  if (rate_code >= 0x80 && rate_code <= 0x87) return five ? 5 : 3;
  if (rate_code >= 0x88 && rate_code <= 0x9F) return five ? 4 : 2;
  if (is_cck(rate_code)) return 8;
  if (rate_code == 0x7F) return five ? 5 : 3;
  return five ? 7 : 6;
}

// Picks the part of the tuned channel that a narrower frame uses. The offset is the position of
// the primary 20 MHz channel: in an 80 MHz channel, offset 3 gives 1 for a 20 MHz frame and 9 for
// a 40 MHz one. 0 is returned when the frame is as wide as the channel.
uint8_t sub_channel_for(int channel_width, uint8_t offset, uint8_t frame_bw) {
  if (channel_width == 2 && frame_bw == 1) return offset <= 2 ? 10 : 9;
  if (channel_width == 2 && frame_bw == 0) {
    switch (offset) {
      case 1: return 4;
      case 2: return 2;
      case 3: return 1;
      case 4: return 3;
      default: return 0;
    }
  }
  if (channel_width == 1 && frame_bw == 0) return offset == 1 ? 2 : offset == 2 ? 1 : 0;
  return 0;
}

uint8_t power_step_for(int request_db) {
  // Steps 0-5 in their order; a tie goes to the earlier one.
  static constexpr int kOffsetDb[6] = {0, -3, -7, -11, 3, 6};
  uint8_t best = 0;
  for (uint8_t s = 1; s < 6; ++s) {
    // For -5 dB, steps 1 (-3) and 2 (-7) are both 2 dB away, and the strict comparison keeps step
    // 1. A request of 10 dB ends at step 5, the highest offset.
    if (std::abs(request_db - kOffsetDb[s]) < std::abs(request_db - kOffsetDb[best])) best = s;
  }
  return best;
}

TxPath::TxPath(RtlAdapter adapter, std::shared_ptr<Logger> logger, const quarnell::DeviceConfig& config,
               ChipVariant variant, TxHooks hooks)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      config_(config),
      variant_(variant),
      hooks_(std::move(hooks)) {}

// Bulk packet size for the speed of the connection. The padding in send_packet and the aggregation
// plan both depend on it.
uint32_t TxPath::bulk_max_packet() const {
  const int speed = adapter_.usb.speed;
  if (speed >= LIBUSB_SPEED_SUPER) return 1024;
  if (speed == LIBUSB_SPEED_HIGH) return 512;
  return 64;
}

bool TxPath::ac_queue_ok() const {
  // tx_ep_for indexes endpoints 1 and 2 of the list when this holds, so the count is part of the
  // condition.
  return variant_ == ChipVariant::kRtl8822b && adapter_.usb.bulk_out.size() == 3;
}

// Reads the queue back from the descriptor, so the block has to be built first. With data_on_be in
// effect, queues 4-7 use the second endpoint and 0-3 the third; the management queue 0x12 stays on
// the first.
uint8_t TxPath::tx_ep_for(const uint8_t* desc) const {
  const auto& eps = adapter_.usb.bulk_out;
  if (eps.empty()) return 2;
  if (config_.tx.data_on_be && ac_queue_ok()) {
    const uint32_t queue = (get_le32(desc + 4) >> 8) & 0x1F;
    if (queue >= 4 && queue <= 7) return eps[1];
    if (queue <= 3) return eps[2];
  }
  return eps[0];
}

bool TxPath::is_data_frame(const uint8_t* frame, size_t rt_len, size_t length) const {
  // Bits 2-3 of the first frame control byte are the type: 0x08 and 0x88 (QoS data) match, a
  // beacon's 0x80 does not.
  return length > rt_len && (frame[rt_len] & 0x0C) == 0x08;
}

// out must be zeroed and hold the descriptor, the 8 bytes of padding if asked for, and the frame.
// Returns the bytes written, or 0 when the radiotap header or the frame length is unusable.
size_t TxPath::build_tx_block(const uint8_t* frame, size_t length, uint8_t* out, uint8_t pad) {
  const auto rt = radiotap_length(frame, length);
  if (!rt) return 0;
  const uint8_t* dot11 = frame + *rt;
  const size_t dot11_len = length - *rt;
  // The descriptor's length field has 16 bits.
  if (dot11_len > 0xFFFF) return 0;

  RadiotapRequest req = read_radiotap(frame, length);
  SelectedChannel ch = hooks_.channel ? hooks_.channel() : SelectedChannel{};
  // The retune comes before the descriptor is filled, and the channel is read again after it,
  // because rate id and sub-channel depend on the channel in use.
  if (req.channel != 0 && req.channel != ch.channel && hooks_.fast_retune) {
    hooks_.fast_retune(req.channel);
    ch = hooks_.channel ? hooks_.channel() : ch;
  }
  // The stored mode counts only for a frame that names no rate. It then replaces guard interval,
  // LDPC, STBC and bandwidth together, including values the radiotap header did set.
  if (!req.rate_given && hooks_.tx_mode) {
    if (const auto mode = hooks_.tx_mode()) {
      const TxModeParams p = quarnell::tx_mode_to_params(*mode);
      req.rate_code = p.rate_code;
      req.short_gi = p.short_gi != 0;
      req.ldpc = p.ldpc != 0;
      req.stbc = p.stbc;
      req.bandwidth = uint8_t(p.bw_code);
    }
  }
  const uint8_t rate_id = rate_id_for(req.rate_code, ch.channel);
  const uint8_t sub = sub_channel_for(int(ch.width), ch.primary_offset, req.bandwidth);
  if (req.stbc != 0 && hooks_.stbc_capable && !hooks_.stbc_capable()) {
    req.stbc = 0;
    // One warning per process: a sender that asks for STBC asks for it on
    // every frame.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      logger_->warn("STBC requested on a 1T1R chip (8821C) — dropping the STBC flag to keep frames decodable");
    }
  }
  // The group bit of the receiver address, so multicast frames count as broadcast here.
  const bool broadcast = dot11_len >= 6 && (dot11[4] & 0x01) != 0;
  // A power named by the frame goes before the radio's own step.
  const uint8_t step = req.dbm_power ? power_step_for(*req.dbm_power)
                                     : (hooks_.packet_power_step ? hooks_.packet_power_step() : 0);

  fill_data_tx_desc_8822b(out, uint32_t(dot11_len), MRateToHwRate(req.rate_code), rate_id, req.bandwidth,
                          req.short_gi, req.ldpc, req.stbc, broadcast, 0, config_.tx.desc_option > 0, sub, step,
                          pad);

  const int64_t period = config_.tx.report;
  if (period != 0) {
    // Every frame built takes a tag, but only one in each period asks for a report: with period 4
    // these are counts 0, 4, 8 and so on. The tag is the low byte of the count and repeats after
    // 256 frames.
    const uint64_t t = tag_counter_.fetch_add(1);
    set_bits(out, 2, 19, 1, int64_t(t) % period == 0 ? 1 : 0);
    set_bits(out, 6, 0, 12, uint32_t(t & 0xFF));
  }
  const uint32_t retry = uint32_t(config_.tx.retry_limit) & 0x3F;
  set_bits(out, 4, 17, 1, 1);
  set_bits(out, 4, 18, 6, retry);

  const auto& ov = config_.tx.desc_overrides;
  if (ov.rate_id) set_bits(out, 1, 16, 5, *ov.rate_id);
  if (config_.tx.frame_option) set_bits(out, 3, 10, 1, 1);
  // The queue is settled in stages: management by default, 0 for data frames here, then the A-MPDU
  // tid, then queue_select over all of them. tx_ep_for later picks the endpoint from the result.
  if (config_.tx.data_on_be && ac_queue_ok() && (dot11[0] & 0x0C) == 0x08) set_bits(out, 1, 8, 5, 0);

  if (hooks_.ampdu_mode) {
    const quarnell::AmpduMode m = hooks_.ampdu_mode();
    if (m.enabled) {
      set_bits(out, 1, 8, 5, m.tid);
      set_bits(out, 2, 12, 1, 1);
      set_bits(out, 3, 17, 5, m.max & 0x1Fu);
      set_bits(out, 2, 20, 3, m.density & 7u);
      // Frames that expect no acknowledgement get no retries.
      set_bits(out, 4, 18, 6, m.no_ack ? 0 : retry);
    }
  }
  if (ov.queue_select) set_bits(out, 1, 8, 5, *ov.queue_select);
  if (ov.agg_max) {
    set_bits(out, 2, 12, 1, 1);
    set_bits(out, 3, 17, 5, *ov.agg_max & 0x1Fu);
    set_bits(out, 2, 20, 3, ov.agg_density & 7u);
    if (ov.retry_limit) set_bits(out, 4, 18, 6, *ov.retry_limit & 0x3Fu);
  }
  // Renewed after the last field change, since the checksum written by the fill no longer matches.
  set_tx_desc_checksum(out);

  const size_t at = kTxDescBytes + 8 * size_t(pad ? 1 : 0);
  std::memcpy(out + at, dot11, dot11_len);
  return at + dot11_len;
}

bool TxPath::send_packet(const uint8_t* frame, size_t length) {
  const auto rt = radiotap_length(frame, length);
  if (!rt) return false;
  const size_t dot11_len = length - *rt;
  // A transfer that is an exact multiple of the packet size has no short packet to mark its end.
  // At high speed a 464-byte frame makes 512 bytes with its descriptor, so 8 bytes are added to
  // give 520.
  const uint8_t pad =
      adapter_.transport->is_usb() && (dot11_len + kTxDescBytes) % bulk_max_packet() == 0 ? 1 : 0;
  std::vector<uint8_t> block(dot11_len + kTxDescBytes + 8 * size_t(pad), 0);
  const size_t n = build_tx_block(frame, length, block.data(), pad);
  if (n == 0) return false;
  const int r = adapter_.transport->tx_sync_data(tx_ep_for(block.data()), block.data(), n, 20);
  // A short write counts as a failure just like an error code.
  return r >= 0 && size_t(r) == n;
}

// Returns how many frames went out. Null and malformed entries are skipped without stopping the
// rest, and frames keep their order.
size_t TxPath::send_packets(const TxPacketView* views, size_t count) {
  if (views == nullptr) return 0;
  const size_t agg = config_.tx.agg_max;
  if (agg < 2 || !adapter_.transport->is_usb() || count == 0) {
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
      if (views[i].data != nullptr && send_packet(views[i].data, views[i].length)) ++sent;
    }
    return sent;
  }

  const size_t limit = std::min(agg, kMaxAggFrames);
  const bool split_data = config_.tx.data_on_be && ac_queue_ok();
  const uint8_t stored = hooks_.channel ? hooks_.channel().channel : 0;
  size_t sent = 0;
  size_t i = 0;
  std::vector<Item> run;
  std::vector<size_t> lengths;
  while (i < count) {
    // Gather one run of frames that may share a transfer.
    run.clear();
    uint8_t run_channel = stored;
    bool run_data = false;
    while (i < count && run.size() < limit) {
      const TxPacketView& v = views[i];
      if (v.data == nullptr) {
        ++i;
        continue;
      }
      const auto rt = radiotap_length(v.data, v.length);
      if (!rt) {
        ++i;  // not sent; it ends the run
        break;
      }
      const uint8_t ch = read_radiotap(v.data, v.length).channel;
      const bool data = is_data_frame(v.data, *rt, v.length);
      if (!run.empty()) {
        // A whole transfer goes to one endpoint, so data and other frames cannot share it when
        // they use different ones.
        if (split_data && data != run_data) break;
        // build_tx_block retunes while the transfer is still being put together, so frames for two
        // channels in one transfer would all leave on the last one. A frame without a channel
        // request joins any run.
        if (ch != 0 && ch != run_channel) break;
      } else {
        run_data = data;
      }
      if (ch != 0) run_channel = ch;
      run.push_back({i, *rt, v.length - *rt});
      ++i;
    }
    // Happens only after i has moved past skipped entries, so the outer loop still advances.
    if (run.empty()) continue;

    lengths.clear();
    for (const Item& it : run) lengths.push_back(it.dot11_len);
    quarnell::TxAggLimits limits;
    limits.desc_bytes = kTxDescBytes;
    limits.packet_size = bulk_max_packet();
    limits.max_bytes = kMaxAggBytes;
    limits.max_frames = uint32_t(limit);
    const TxAggPlan plan = quarnell::plan_tx_agg(lengths.data(), lengths.size(), limits);
    const size_t planned = plan.blocks.size();

    if (planned <= 1) {
      // A frame alone (or one too long to share a transfer) goes out alone.
      const TxPacketView& v = views[run[0].index];
      if (send_packet(v.data, v.length)) ++sent;
      // The rest of the run is gathered anew, starting from its second frame. With a single frame,
      // i is already past it.
      i = run.size() > 1 ? run[1].index : i;
      continue;
    }
    // Frames the plan leaves out begin the next run.
    if (planned < run.size()) i = run[planned].index;

    std::vector<uint8_t> block(size_t(plan.total), 0);
    bool built = true;
    for (size_t k = 0; k < planned && built; ++k) {
      const TxPacketView& v = views[run[k].index];
      // Only the first block can carry the padding; the plan has already counted it in the offsets
      // of the others.
      const uint8_t pad = k == 0 ? plan.first_offset : 0;
      built = build_tx_block(v.data, v.length, block.data() + plan.blocks[k].offset, pad) != 0;
    }
    // One frame that cannot be built should not cost the others their turn, so each planned frame
    // is tried on its own.
    if (!built) {
      for (size_t k = 0; k < planned; ++k) {
        const TxPacketView& v = views[run[k].index];
        if (send_packet(v.data, v.length)) ++sent;
      }
      continue;
    }
    // Only the first descriptor carries the number of frames. The field lies inside the 32 bytes
    // the checksum covers, so that is computed once more.
    set_bits(block.data(), 7, 24, 8, uint32_t(planned));
    set_tx_desc_checksum(block.data());
    const uint8_t ep = tx_ep_for(block.data());
    const int r = adapter_.transport->tx_sync_data(ep, block.data(), block.size(), 50);
    const bool ok = r >= 0 && size_t(r) == block.size();
    if (r >= 0 && !ok) {
      logger_->error("8822B aggregated TX short on EP 0x{:02x}: {}/{} ({} frames dropped)", ep, r, block.size(),
                     planned);
    }
    quarnell::Ev(logger_->sink, "tx.agg")
        .f("frames", static_cast<unsigned long long>(planned))
        .f("bytes", static_cast<unsigned long long>(block.size()))
        .f("sent", static_cast<long long>(r))
        .f("shim", plan.first_offset != 0)
        .f("ok", ok)
        .emit();
    // Frames of a transfer count all together or not at all.
    if (ok) sent += planned;
  }
  return sent;
}

// The tag the next built frame will take, if no other sender builds one first. It does not advance
// the counter; at a count of 256 it is 0 again.
std::optional<uint8_t> TxPath::next_tx_report_tag() const {
  if (config_.tx.report == 0) return std::nullopt;
  return uint8_t(tag_counter_.load() & 0xFF);
}

}  // namespace jaguar2
