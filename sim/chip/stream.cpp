// The sampler's stream image as the chip runs it: config block and
// descriptor table from DMEM, banks captured into the rings, four parts and
// a trailer per bank through the receive FIFO into the host's bulk-IN
// transfers, on the virtual clock (consumed pacing) or the clock seam
// (realtime).

#include "sim/chip/rtl8822b.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sim::chip {

namespace {

constexpr uint32_t kRingBytes = 65536;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kHoldNs = 100'000'000;         // a frame held this long with nothing posted wedges the path
constexpr uint64_t kStartFifths = 50'000;        // the image's own start-up, 10 ms
constexpr uint64_t kSentinel = 0xA5A5A5A55E47F1E1ull;
constexpr uint32_t kCutBytes = 15'360;
constexpr double kUsb3BytesPerS = 400e6;
constexpr double kUsb2BytesPerS = 42e6;

uint32_t le32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> stray_bytes(std::string const& form) {
  // A receive descriptor of some packet that is not one of the image's.
  auto packet = [](size_t n, bool c2h) {
    std::vector<uint8_t> b(n, 0x3C);
    if (n >= 24) {
      std::fill(b.begin(), b.begin() + 24, 0);
      b[0] = uint8_t(n - 24);
      b[1] = uint8_t((n - 24) >> 8);
      b[3] = 0x80;
      b[11] = c2h ? 0x10 : 0x00;
    }
    return b;
  };
  if (form == "non_c2h") return packet(64, false);
  if (form == "len0") return {};
  if (form == "len23") return packet(23, true);
  return packet(300, true);
}

}  // namespace

// ---------------------------------------------------------------- timing

double Rtl8822b::link_rate_locked() const {
  if (options_.pacing.link_bytes_per_s > 0) return options_.pacing.link_bytes_per_s;
  return link_.speed >= 4 ? kUsb3BytesPerS : kUsb2BytesPerS;
}

uint64_t Rtl8822b::xfer_fifths_locked(size_t bytes) const {
  return uint64_t(double(bytes) / link_rate_locked() * 5e6 + 0.999999);
}

int64_t Rtl8822b::fifths_to_ns(uint64_t fifths) const { return int64_t(fifths) * 200; }

uint64_t Rtl8822b::fifths_at(int64_t t_ns) const {
  return options_.pacing.clock_start + uint64_t(std::max<int64_t>(0, t_ns - power_ns_) / 200);
}

int64_t Rtl8822b::tick_at(int64_t t_ns) const {
  // Air time in realtime pacing: the seam's time since the chip was made,
  // in fifths of a microsecond, 16 ticks each.
  return std::max<int64_t>(0, t_ns - created_ns_) / 200 * 16;
}

int64_t Rtl8822b::due_ns_locked(uint64_t bank) const {
  const int64_t period = fifths_to_ns(img_.period);
  if (img_.gapped) return (bank == 0 ? img_.t0_ns : img_.gap_base_ns) + period;
  return img_.t0_ns + int64_t(bank + 1) * period;
}

// ---------------------------------------------------------------- start and stop

bool Rtl8822b::gate_open_locked() const {
  if (!options_.strict) return true;
  // The receive path set for chip-to-host packets: receive DMA on, the
  // C2H bit of the receive config, the aggregation mode the image sends in.
  return (reg_[0x0100] & 0x8A) == 0x8A && (reg_[0x060A] & 0x08) && reg_[0x0290] == 0x0E;
}

void Rtl8822b::image_start_locked() {
  ++image_starts_;
  const uint64_t gen = img_.gen + 1;
  // A wedge is the receive path's, not the image's: a new image finds the
  // path as the last one left it, still holding its frames, until the host
  // pulses the RX DMA (or a power cycle). 0x0294 says so all along.
  const bool wedged = img_.wedged;
  const bool wedge_sticky = img_.wedge_sticky;
  const int64_t wedged_ns = img_.wedged_ns;
  img_ = Image{};
  img_.gen = gen;
  img_.wedged = wedged;
  img_.wedge_sticky = wedge_sticky;
  img_.wedged_ns = wedged_ns;
  uint8_t const* dmem = mem_.dmem();
  uint8_t const* cfg = dmem + profile_.config_block;
  img_.live = le32(cfg + 0x14) != 0;
  img_.period = le32(cfg + 0x18);
  img_.part_word = le32(cfg + 0x20);
  img_.gapped = le32(cfg + 0x24) != 0;
  img_.wedge_us = le32(cfg + 0x28);
  img_.skip_word = le32(cfg + 0x34);
  uint8_t const* table = dmem + profile_.desc_table;
  for (int r = 0; r < 2; ++r) {
    uint8_t const* half = table + 64 * r;
    img_.ring[r] = le32(half);
    for (int p = 0; p < profile_.parts; ++p) {
      img_.desc[r][p] = le32(half + 4 + 8 * p);
      img_.req[r][size_t(p)] = le32(half + 8 + 8 * p);
    }
  }
  const int shift = int(reg32(0x095C) >> 5) & 7;
  img_.shift = shift;
  if (shift > 5 || (512u << shift) != img_.period) {
    log_locked("stream image: period " + std::to_string(img_.period) + " does not match the capture rate of 0x095c (" +
               std::to_string(512u << shift) + "); sending nothing");
    return;
  }
  for (int r = 0; r < 2; ++r) {
    bool fits = mem_.space_of(img_.ring[r], kRingBytes) == Memories::Space::sram;
    for (int p = 0; p < profile_.parts; ++p) {
      fits = fits && mem_.space_of(img_.desc[r][p], profile_.part_bytes) == Memories::Space::sram;
    }
    if (!fits) {
      log_locked("stream image: ring " + std::to_string(r) + " or its part descriptors lie outside SRAM; sending nothing");
      return;
    }
  }
  answer_locked(Answer::stream_ready, 0);
  if (auto script = scripts_.find(image_starts_); script != scripts_.end()) {
    const int64_t now = quarnell::clock().now().time_since_epoch().count();
    for (std::vector<uint8_t> const& frame : script->second) {
      fifo_bytes_ += frame.size();
      fifo_.push_back({frame, now});
    }
    log_locked("stream image: start " + std::to_string(image_starts_) + " sends " +
               std::to_string(script->second.size()) + " scripted frames");
    return;
  }
  for (StreamFault const& f : faults_.stream) {
    if (f.kind != StreamFault::Kind::no_frames) continue;
    const uint32_t last = f.start + uint32_t(std::max(f.count, 1)) - 1;
    if (f.start == 0 || (image_starts_ >= f.start && image_starts_ <= last)) {
      log_locked("stream image: start " + std::to_string(image_starts_) + " sends nothing (fault)");
      return;
    }
  }
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  if (options_.pacing.mode == Pacing::consumed) {
    vclock_ += kStartFifths;
    air_tick_ += int64_t(kStartFifths) * 16;
    air_tick_start_ = air_tick_;
  } else {
    img_.t0_ns = now;
    sim_ns_ = std::max(sim_ns_, now);
    air_tick_start_ = tick_at(now);
    if (img_.live && options_.pacing.render_ahead) ahead_request(air_tick_start_, tuning_locked().centre_hz, shift);
  }
  img_.running = true;
  stream_words_locked();
  log_locked("stream image: start " + std::to_string(image_starts_) + ", period " + std::to_string(img_.period) +
             (img_.live ? ", live" : ", test pattern") + (img_.gapped ? ", gapped" : ""));
}

void Rtl8822b::stream_words_locked() {
  // The image's own words at the head of the config block: magic,
  // sequence, state, t_arm.
  uint8_t* cfg = mem_.dmem() + profile_.config_block;
  put32(cfg + 0x00, 0x8822CB01);
  put32(cfg + 0x04, img_.seq);
  put32(cfg + 0x08, img_.running ? (img_.wedged ? 2 : 1) : 0);
  put32(cfg + 0x10, options_.pacing.mode == Pacing::consumed ? uint32_t(vclock_) : uint32_t(fifths_at(img_.t0_ns)));
}

void Rtl8822b::image_stop_locked() {
  if (!img_.running) return;
  for (StreamFault const& f : faults_.stream) {
    if (f.kind != StreamFault::Kind::fifo_at_halt || (f.start != 0 && f.start != image_starts_)) continue;
    // Frames the image had already handed to the FIFO when it stopped.
    const int64_t now = quarnell::clock().now().time_since_epoch().count();
    for (int k = 0; k < f.count && img_.open && img_.captured && img_.next < img_.plan.size(); ++k) {
      std::vector<uint8_t> frame = produce_locked(now);
      fifo_bytes_ += frame.size();
      fifo_.push_back({std::move(frame), now});
    }
  }
  img_.running = false;
  img_.open = false;
  ++img_.gen;
  stream_words_locked();
  {
    std::lock_guard lock(ahead_mutex_);
    ahead_wanted_ = false;
    for (Ahead& a : ahead_) ahead_spare_.push_back(std::move(a.window));
    ahead_.clear();
    ++ahead_gen_;
  }
  ahead_cv_.notify_all();  // a capture waiting for a window gives up
  log_locked("stream image: stopped after " + std::to_string(img_.n) + " banks");
}

// ---------------------------------------------------------------- banks

std::vector<StreamFault const*> Rtl8822b::faults_at_locked(uint64_t bank) const {
  std::vector<StreamFault const*> out;
  for (StreamFault const& f : faults_.stream) {
    if (f.kind == StreamFault::Kind::no_frames || f.kind == StreamFault::Kind::fifo_at_halt) continue;
    if ((f.start == 0 || f.start == image_starts_) && f.bank == bank) out.push_back(&f);
  }
  return out;
}

bool Rtl8822b::open_bank_locked(int64_t t_ns, Capture& job) {
  Image& m = img_;
  const uint64_t bank = m.n;
  if (m.faults_done != bank + 1) {
    m.faults_done = bank + 1;
    for (StreamFault const* f : faults_at_locked(bank)) {
      switch (f->kind) {
        case StreamFault::Kind::seq_jump:
          m.seq += uint32_t(f->value);
          if (f->with_skips) {
            m.skipped += uint32_t(f->value);
            air_samples_ += uint64_t(f->value) * kBankSamples;
            if (options_.pacing.mode == Pacing::consumed) {
              vclock_ += uint64_t(f->value) * m.period;
              air_tick_ += int64_t(f->value) * m.period * 16;
            }
          }
          break;
        case StreamFault::Kind::pulses:
          if (f->form == "back") {
            --m.pulses;
          } else if (f->form == "half") {
            m.pulses += 0x80000000u;
          } else {
            m.pulses += uint32_t(f->value);
          }
          break;
        case StreamFault::Kind::unplug:
          unplug_ = true;
          log_locked("stream image: the device leaves the bus at bank " + std::to_string(bank) + " (fault)");
          break;
        case StreamFault::Kind::wedge: wedge_locked(t_ns, !f->cleared_by_pulse); break;
        default: break;
      }
    }
  }
  if (m.wedged && t_ns >= m.wedged_ns) return false;

  m.open = true;
  m.captured = false;
  m.bank = bank;
  m.bank_seq = m.seq++;
  ++m.n;
  m.ring_index = m.gapped ? 0 : int(m.bank_seq & 1);
  air_samples_ += kBankSamples;
  m.next = 0;
  std::fill(std::begin(m.desc_written), std::end(m.desc_written), false);
  std::fill(std::begin(m.part_start), std::end(m.part_start), 0);
  int64_t tick = 0;
  if (options_.pacing.mode == Pacing::consumed) {
    if (m.gapped && bank > 0) {
      // One bank at a time: the clock runs on while the last one travels.
      const uint64_t gap = xfer_fifths_locked(size_t(profile_.parts) * profile_.part_bytes + profile_.trailer_bytes);
      vclock_ += gap;
      air_tick_ += int64_t(gap) * 16;
    }
    tick = air_tick_;
    vclock_ += m.period;
    air_tick_ += int64_t(m.period) * 16;
    m.due = vclock_;
    for (int p = 0; p < profile_.parts; ++p) {
      m.part_start[p] = m.due + uint64_t(m.period) * (104 + uint64_t(p) * profile_.part_data) / kRingBytes + 20;
    }
    m.ended = m.due + m.period + 40;
  } else {
    const int64_t due = due_ns_locked(bank);
    m.due = fifths_at(due);
    tick = tick_at(due - fifths_to_ns(m.period));
    m.ready_ns = t_ns;
  }
  build_plan_locked();
  if (!m.live) {
    m.captured = true;
    return false;
  }
  const Tuning tuning = tuning_locked();
  const int width = tuning.width;
  const double centre = tuning.centre_hz;
  job.gen = m.gen;
  job.counter = air_samples_ - kBankSamples;
  job.tick = tick;
  job.centre_hz = centre;
  job.shift = m.shift;
  job.reset = !m.tuned || centre != m.centre_hz || width != m.width;
  for (int p = 0; p < 2; ++p) job.gain_db[p] = tuning.gain_db[p];
  m.centre_hz = centre;
  m.width = width;
  m.tuned = true;
  return true;
}

void Rtl8822b::finish_capture_locked(Capture& job) {
  if (job.gen != img_.gen || !img_.open || img_.captured) return;
  uint8_t* ring = mem_.at(img_.ring[img_.ring_index], kRingBytes);
  std::memcpy(ring, job.bytes.data(), kRingBytes);
  img_.captured = true;
}

void Rtl8822b::build_plan_locked() {
  Image& m = img_;
  m.plan.clear();
  auto const faults = faults_at_locked(m.bank);
  int parts = profile_.parts;
  for (StreamFault const* f : faults) {
    if (f->kind == StreamFault::Kind::early_trailer) parts = std::clamp(f->part, 0, parts);
  }
  auto strays = [&](int before) {
    for (StreamFault const* f : faults) {
      if (f->kind != StreamFault::Kind::strays || f->part != before) continue;
      for (int k = 0; k < f->count; ++k) m.plan.push_back({PlanItem::Kind::stray, before, 0, stray_bytes(f->form)});
    }
  };
  for (int p = 0; p < parts; ++p) {
    strays(p);
    uint32_t first = 0;
    for (StreamFault const* f : faults) {
      if (f->part != p) continue;
      if (f->kind == StreamFault::Kind::head_twice) {
        first = uint32_t(std::clamp<int64_t>(f->value, 0, profile_.part_bytes));
      } else if (f->kind == StreamFault::Kind::cut_part) {
        first = kCutBytes;
      }
    }
    const bool cut = std::any_of(faults.begin(), faults.end(), [&](StreamFault const* f) {
      return f->kind == StreamFault::Kind::cut_part && f->part == p;
    });
    if (first > 0) m.plan.push_back({PlanItem::Kind::part, p, first, {}});
    if (!cut) m.plan.push_back({PlanItem::Kind::part, p, profile_.part_bytes, {}});
  }
  strays(profile_.parts);
  m.plan.push_back({PlanItem::Kind::trailer, profile_.parts, profile_.trailer_bytes, {}});
}

uint32_t Rtl8822b::next_item_bytes_locked() const {
  if (!img_.open) return profile_.part_bytes;
  PlanItem const& it = img_.plan[img_.next];
  return it.kind == PlanItem::Kind::stray ? uint32_t(it.bytes.size()) : it.length;
}

std::vector<uint8_t> Rtl8822b::produce_locked(int64_t t_ns) {
  Image& m = img_;
  auto const faults = faults_at_locked(m.bank);
  if (m.next == 0) {
    for (StreamFault const* f : faults) {
      // A flip in the ring itself stays for every later send of the ring
      // that does not capture into it again.
      if (f->kind == StreamFault::Kind::flip_ring && f->form == "ring" && f->value >= 0 && f->value < kRingBytes) {
        mem_.at(m.ring[m.ring_index], kRingBytes)[f->value] ^= 0xFF;
      }
    }
    // The trailer carries the ring's head, which part 0's descriptor is
    // about to cover.
    std::memcpy(m.kept, mem_.at(m.ring[m.ring_index], profile_.kept_bytes), profile_.kept_bytes);
    for (StreamFault const* f : faults) {
      if (f->kind == StreamFault::Kind::stale_window && f->part == 0) {
        uint8_t* w = m.kept + 104;
        std::memset(w, 0, profile_.desc_bytes);
        put32(w, m.part_word);
        w[11] = 0x10;
      } else if (f->kind == StreamFault::Kind::flip_ring && f->form != "ring" && f->value >= 0 &&
                 f->value < int64_t(profile_.kept_bytes)) {
        m.kept[f->value] ^= 0xFF;
      }
    }
  }
  PlanItem const& item = m.plan[m.next++];
  std::vector<uint8_t> frame;
  switch (item.kind) {
    case PlanItem::Kind::stray: frame = item.bytes; break;
    case PlanItem::Kind::part:
      if (options_.pacing.mode == Pacing::realtime && !m.desc_written[item.part]) {
        m.part_start[item.part] = fifths_at(t_ns);
      }
      frame = part_frame_locked(item.part, item.length);
      break;
    case PlanItem::Kind::trailer:
      if (options_.pacing.mode == Pacing::realtime) m.ended = fifths_at(t_ns);
      frame = trailer_locked();
      m.open = false;
      if (m.gapped) m.gap_base_ns = t_ns;
      stream_words_locked();
      break;
  }
  return frame;
}

std::vector<uint8_t> Rtl8822b::part_frame_locked(int part, uint32_t length) {
  Image& m = img_;
  const uint32_t at = m.desc[m.ring_index][part];
  uint8_t* d = mem_.at(at, profile_.part_bytes);
  if (!m.desc_written[part]) {
    // The part's receive descriptor, built in place in the ring.
    std::memset(d, 0, profile_.desc_bytes);
    put32(d, m.part_word);
    d[11] = 0x10;
    m.desc_written[part] = true;
  }
  std::vector<uint8_t> frame(d, d + length);
  for (StreamFault const* f : faults_at_locked(m.bank)) {
    // Faults in bank terms: bank byte b >= 128 is byte 24 + (b - 128) mod
    // 16,352 of part (b - 128) / 16,352.
    auto poke = [&](int64_t bank_at, uint8_t const* bytes, size_t n, bool flip) {
      for (size_t k = 0; k < n; ++k) {
        const int64_t b = bank_at + int64_t(k) - int64_t(profile_.kept_bytes);
        if (b < 0 || b / profile_.part_data != part) continue;
        const int64_t off = profile_.desc_bytes + b % profile_.part_data;
        if (off >= int64_t(frame.size())) continue;
        frame[size_t(off)] = flip ? uint8_t(frame[size_t(off)] ^ 0xFF) : bytes[k];
      }
    };
    switch (f->kind) {
      case StreamFault::Kind::bad_descriptor:
        if (f->part == part && f->value >= 0 && f->value < int64_t(profile_.desc_bytes) &&
            size_t(f->value) < frame.size()) {
          frame[size_t(f->value)] ^= 0xFF;
        }
        break;
      case StreamFault::Kind::stale_window:
        if (f->part > 0) {
          uint8_t tmpl[24] = {};
          put32(tmpl, m.part_word);
          tmpl[11] = 0x10;
          poke(104 + int64_t(f->part) * profile_.part_data, tmpl, sizeof tmpl, false);
        }
        break;
      case StreamFault::Kind::sentinel: {
        uint8_t s[8];
        for (int k = 0; k < 8; ++k) s[k] = uint8_t(kSentinel >> (8 * k));
        poke(kRingBytes - 8, s, 8, false);
        break;
      }
      case StreamFault::Kind::flip_ring:
        if (f->form != "ring") poke(f->value, nullptr, 1, true);
        break;
      default: break;
    }
  }
  return frame;
}

std::vector<uint8_t> Rtl8822b::trailer_locked() {
  Image& m = img_;
  std::vector<uint8_t> t(profile_.trailer_bytes, 0);
  if (uint8_t const* tmpl = mem_.at(profile_.trailer_template, profile_.desc_bytes)) {
    std::memcpy(t.data(), tmpl, profile_.desc_bytes);
  }
  std::memcpy(t.data() + profile_.desc_bytes, m.kept, profile_.kept_bytes);
  uint64_t start[4];
  std::copy(std::begin(m.part_start), std::end(m.part_start), start);
  uint64_t ended = m.ended;
  int64_t moves[10] = {};
  auto const faults = faults_at_locked(m.bank);
  for (StreamFault const* f : faults) {
    switch (f->kind) {
      case StreamFault::Kind::late_part:
        for (int p = std::max(f->part, 0); p < 4; ++p) start[p] += uint64_t(f->value);
        ended += uint64_t(f->value);
        break;
      case StreamFault::Kind::late_bank: ended += uint64_t(f->value); break;
      case StreamFault::Kind::move_stamp:
        if (f->part >= 0 && f->part < 10) moves[f->part] += f->value;
        break;
      default: break;
    }
  }
  const uint64_t words[10] = {m.bank_seq, m.due,      start[0], ended,       m.pulses,
                              start[1],   start[2],   start[3], ended + 10,  m.skipped};
  for (int w = 0; w < 10; ++w) put32(t.data() + 152 + 4 * w, uint32_t(words[w] + uint64_t(moves[w])));
  for (StreamFault const* f : faults) {
    if (f->kind == StreamFault::Kind::bad_descriptor && f->part == profile_.parts && f->value >= 0 &&
        f->value < int64_t(profile_.desc_bytes)) {
      t[size_t(f->value)] ^= 0xFF;
    }
  }
  return t;
}

// ---------------------------------------------------------------- wedges and pulses

void Rtl8822b::wedge_locked(int64_t t_ns, bool sticky) {
  img_.wedged = true;
  img_.wedge_sticky = sticky;
  img_.wedged_ns = t_ns;
  reg_[0x0296] |= 0x01;  // 0x0294 bit 16
  stream_words_locked();
  log_locked(std::string("stream image: the chip-to-host path wedged") + (sticky ? " for good (fault)" : ""));
}

void Rtl8822b::pulse_locked(bool by_host) {
  if (!img_.wedged || img_.wedge_sticky) return;
  img_.wedged = false;
  reg_[0x0296] &= 0xFE;
  if (!by_host) ++img_.pulses;
  stream_words_locked();
  log_locked(by_host ? "stream image: the host's RX DMA pulse freed the path"
                     : "stream image: pulsed its RX DMA to free the path");
}

void Rtl8822b::update_wedge_locked(int64_t now_ns) {
  if (!img_.running) return;
  if (!img_.wedged && told_none_ && no_post_since_ >= 0) {
    // The frame that waits: the FIFO's first, or the one the image has
    // had ready since then without a pull to take it.
    const int64_t ready = !fifo_.empty() ? fifo_.front().ready_ns : img_.open ? img_.ready_ns : due_ns_locked(img_.n);
    const int64_t hold = std::max(ready, no_post_since_);
    if (now_ns >= hold + kHoldNs) wedge_locked(hold + kHoldNs, false);
  }
  if (img_.wedged && !img_.wedge_sticky && img_.wedge_us > 0 &&
      now_ns >= img_.wedged_ns + int64_t(img_.wedge_us) * 1000) {
    pulse_locked(false);
  }
}

// ---------------------------------------------------------------- pulling frames

void Rtl8822b::pull_in(int posted, std::vector<std::vector<uint8_t>>& frames) {
  std::lock_guard pull(pull_mutex_);
  auto clock_ns = [] { return quarnell::clock().now().time_since_epoch().count(); };
  int left = std::max(posted, 0);
  {
    std::lock_guard lock(mutex_);
    // The transfers posted now have been there since the last pull, unless
    // that pull was told none were posted: a host that took its frames
    // posts again at once, one that posts nothing says so.
    rt_avail_ = told_none_ ? 0 : left;
    rt_handed_ = 0;
    rt_at_now_ = false;
  }
  // The time is read again after a capture while posted transfers are
  // left to fill: a capture that waited for its air does not leave the
  // stream behind the clock, nor run it on past what the host can take.
  int64_t now = clock_ns();
  {
    std::lock_guard lock(mutex_);
    air_frames_locked(now);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!stream_pull_locked(now, left, frames, job_)) break;
    }
    render(job_);
    std::lock_guard lock(mutex_);
    finish_capture_locked(job_);
    if (options_.pacing.mode == Pacing::realtime && rt_handed_ < left) now = std::max(now, clock_ns());
  }
  std::lock_guard lock(mutex_);
  if (options_.pacing.mode == Pacing::realtime) {
    if (!rt_at_now_) rt_avail_ = std::max(0, left - rt_handed_);
    leftover_ = rt_avail_;
    told_none_ = left == 0;
    if (!told_none_) {
      no_post_since_ = -1;
    } else if (no_post_since_ < 0) {
      no_post_since_ = now;
    }
    sim_ns_ = std::max(sim_ns_, now);
  }
}

bool Rtl8822b::stream_pull_locked(int64_t now_ns, int& posted, std::vector<std::vector<uint8_t>>& frames,
                                  Capture& job) {
  if (options_.pacing.mode == Pacing::consumed) return consumed_step_locked(now_ns, posted, frames, job);
  return realtime_step_locked(now_ns, posted, frames, job);
}

bool Rtl8822b::consumed_step_locked(int64_t now_ns, int& posted, std::vector<std::vector<uint8_t>>& frames,
                                    Capture& job) {
  cap_wait_ns_.reset();
  while (posted > 0) {
    // A device leaving the bus at a bank sends nothing of it.
    if (unplug_ || !gate_open_locked()) return false;
    if (!fifo_.empty()) {
      fifo_bytes_ -= fifo_.front().bytes.size();
      frames.push_back(std::move(fifo_.front().bytes));
      fifo_.pop_front();
      ++frames_sent_;
      --posted;
      continue;
    }
    if (!img_.running) return false;
    if (img_.wedged) {
      if (img_.wedge_sticky || img_.wedge_us == 0) return false;
      // The image frees itself after wedge_us; on the virtual clock that
      // time passes at once.
      const uint64_t wait = uint64_t(img_.wedge_us) * 5;
      vclock_ += wait;
      air_tick_ += int64_t(wait) * 16;
      pulse_locked(false);
      continue;
    }
    if (!img_.open) {
      if (options_.pacing.cap > 0) {
        if (cap_anchor_ns_ < 0) {
          cap_anchor_ns_ = now_ns;
          cap_anchor_fifths_ = vclock_;
        }
        const double ahead_ns = double(fifths_to_ns(vclock_ + img_.period - cap_anchor_fifths_)) / options_.pacing.cap;
        const int64_t allowed = cap_anchor_ns_ + int64_t(ahead_ns);
        if (allowed > now_ns) {
          cap_wait_ns_ = allowed;
          return false;
        }
      }
      if (open_bank_locked(now_ns, job)) return true;
      continue;
    }
    if (!img_.captured) return false;  // its capture was dropped
    frames.push_back(produce_locked(now_ns));
    ++frames_sent_;
    --posted;
  }
  return false;
}

bool Rtl8822b::realtime_step_locked(int64_t now_ns, int& posted, std::vector<std::vector<uint8_t>>& frames,
                                    Capture& job) {
  // Events in time order up to now: frames leaving the FIFO at the link's
  // rate into the transfers the host has posted, the image pushing the
  // next packet once its bank is captured and the FIFO has room, banks
  // skipped when part 0 cannot start in time, a path wedged by a frame held
  // with nothing posted, the image's own pulse.
  const double ns_per_byte = 1e9 / link_rate_locked();
  for (;;) {
    if (unplug_) return false;
    if (!rt_at_now_ && sim_ns_ >= now_ns) {
      // Transfers posted since the last pull are there from now on.
      rt_at_now_ = true;
      const int was = rt_avail_;
      rt_avail_ = std::max(0, posted - rt_handed_);
      if (rt_avail_ > 0) {
        if (was == 0) link_free_ns_ = std::max(link_free_ns_, now_ns);
        no_post_since_ = -1;
      } else if (no_post_since_ < 0) {
        no_post_since_ = now_ns;
      }
    }
    const bool gate = gate_open_locked();
    int64_t t_drain = kNever, t_push = kNever, t_skip = kNever, t_wedge = kNever, t_pulse = kNever;
    if (!fifo_.empty() && rt_avail_ > 0 && gate && !img_.wedged) {
      const int64_t start = std::max(fifo_.front().ready_ns, link_free_ns_);
      t_drain = start + int64_t(double(fifo_.front().bytes.size()) * ns_per_byte);
    }
    // A wedge seen between pulls (by a read of 0x0294) came after what the
    // image did before it.
    const int64_t until = img_.wedged ? img_.wedged_ns : kNever;
    if (img_.running) {
      const int64_t ready = img_.open ? img_.ready_ns : due_ns_locked(img_.n);
      if (fifo_bytes_ + next_item_bytes_locked() <= options_.fifo_bytes) t_push = std::max(ready, sim_ns_);
      if (!img_.open && img_.skip_word != 0) t_skip = due_ns_locked(img_.n) + fifths_to_ns(img_.skip_word) + 1;
      if (img_.open && !img_.captured) t_push = kNever;
      if (t_push >= until) t_push = kNever;
      if (t_skip >= until) t_skip = kNever;
    }
    if (!img_.wedged && img_.running && !fifo_.empty() && rt_avail_ == 0 && no_post_since_ >= 0) {
      t_wedge = std::max(fifo_.front().ready_ns, no_post_since_) + kHoldNs;
    }
    if (img_.wedged && !img_.wedge_sticky && img_.wedge_us > 0) {
      t_pulse = img_.wedged_ns + int64_t(img_.wedge_us) * 1000;
    }
    const int64_t t = std::min({t_drain, t_push, t_skip, t_wedge, t_pulse});
    if (t > now_ns) {
      // Nothing more happens before now: the transfers posted since the
      // last pull are there from now on, which may let a frame leave now.
      if (rt_at_now_) return false;
      sim_ns_ = std::max(sim_ns_, now_ns);
      continue;
    }
    sim_ns_ = std::max(sim_ns_, t);
    if (t == t_drain) {
      link_free_ns_ = t;
      fifo_bytes_ -= fifo_.front().bytes.size();
      frames.push_back(std::move(fifo_.front().bytes));
      fifo_.pop_front();
      ++frames_sent_;
      ++rt_handed_;
      if (--rt_avail_ == 0) no_post_since_ = t;
    } else if (t == t_pulse) {
      pulse_locked(false);
    } else if (t == t_wedge) {
      wedge_locked(t, false);
    } else if (t == t_push) {
      if (!img_.open) {
        if (open_bank_locked(t, job)) return true;
        continue;
      }
      std::vector<uint8_t> frame = produce_locked(t);
      // The image sends one packet at a time, at the link's rate.
      img_.ready_ns = t + int64_t(double(frame.size()) * ns_per_byte);
      fifo_bytes_ += frame.size();
      fifo_.push_back({std::move(frame), t});
    } else if (t == t_skip) {
      // Part 0 of this bank could not start in time: the image moves on.
      ++img_.n;
      ++img_.seq;
      ++img_.skipped;
      air_samples_ += kBankSamples;
    }
  }
}

std::optional<quarnell::Clock::time_point> Rtl8822b::next_in_due() {
  std::lock_guard lock(mutex_);
  using tp = quarnell::Clock::time_point;
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  auto at = [](int64_t ns) { return tp(std::chrono::nanoseconds(ns)); };
  if (unplug_) return std::nullopt;
  if (options_.pacing.mode == Pacing::consumed) {
    const bool gate = gate_open_locked();
    if (gate && !fifo_.empty()) return at(now);
    if (cap_wait_ns_) return at(*cap_wait_ns_);
    if (gate && img_.running && (!img_.wedged || (!img_.wedge_sticky && img_.wedge_us > 0))) return at(now);
    if (gate && air_frames_.enabled) return at(std::max(now, next_air_ns_));
    return std::nullopt;
  }
  const double ns_per_byte = 1e9 / link_rate_locked();
  if (img_.wedged) {
    if (!img_.running || img_.wedge_sticky || img_.wedge_us == 0) return std::nullopt;
    return at(img_.wedged_ns + int64_t(img_.wedge_us) * 1000);
  }
  if (told_none_ || !gate_open_locked()) return std::nullopt;
  if (!fifo_.empty()) {
    const int64_t start = std::max(fifo_.front().ready_ns, link_free_ns_);
    return at(std::max(now, start + int64_t(double(fifo_.front().bytes.size()) * ns_per_byte)));
  }
  if (!img_.running) return std::nullopt;
  const int64_t ready = img_.open ? img_.ready_ns : due_ns_locked(img_.n);
  const int64_t start = std::max({ready, link_free_ns_, now});
  return at(start + int64_t(double(next_item_bytes_locked()) * ns_per_byte));
}

bool Rtl8822b::wants_unplug() const {
  std::lock_guard lock(mutex_);
  return unplug_;
}

bool Rtl8822b::send_sram(uint32_t addr, size_t n) {
  std::lock_guard lock(mutex_);
  uint8_t const* p = mem_.at(addr, n);
  if (p == nullptr) return false;
  const int64_t now = quarnell::clock().now().time_since_epoch().count();
  fifo_bytes_ += n;
  fifo_.push_back({std::vector<uint8_t>(p, p + n), now});
  return true;
}

StreamState Rtl8822b::stream() const {
  std::lock_guard lock(mutex_);
  StreamState s;
  s.running = img_.running;
  s.wedged = img_.wedged;
  s.image_starts = image_starts_;
  s.banks = img_.n;
  s.seq = img_.seq;
  s.pulses = img_.pulses;
  s.skipped = img_.skipped;
  s.frames = frames_sent_;
  s.late_renders = late_renders_.load();
  {
    std::lock_guard ahead(ahead_mutex_);
    s.rendered_ahead = ahead_.size();
  }
  s.air_tick_start = air_tick_start_;
  s.clock = options_.pacing.mode == Pacing::consumed
                ? vclock_
                : fifths_at(quarnell::clock().now().time_since_epoch().count());
  s.fifo_frames = fifo_.size();
  s.fifo_bytes = fifo_bytes_;
  s.period = img_.period;
  s.live = img_.live;
  s.gapped = img_.gapped;
  s.requests = img_.req;
  return s;
}

}  // namespace sim::chip
