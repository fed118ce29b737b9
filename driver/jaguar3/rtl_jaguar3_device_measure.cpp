// CCA and link measurements of the Jaguar3 radio: the MAC carrier-sense
// gates, the false-alarm and CCA counters, the noise histogram of the CCX
// block and the link-quality verdict from the receive parser's sums.

#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <algorithm>

namespace {

// ArmNhmBusy and ReadNhmBusy write out many of these addresses themselves, so a change here has to
// be repeated there.
constexpr quarnell::NhmRegs kNhmRegsJ3{0x1E60, 0x1E40, 0x1E44, 0x1E48, 0x1E5C, 16,
                                        0x2D4C, 0x2D40, 0x2D44, 0x2D48, 0x2D88};
constexpr quarnell::LinkHealthThresholds kLinkThresholdsJ3{66, 38, -47, -49, 16, 30, 300, 28, 127};

}  // namespace

// Needs device_mutex held, since both words are read, changed and written back. A set flag
// switches a gate off: p goes to bit 14 of 0x0520, e to bit 15, and bit 11 of 0x0524 gets the
// opposite of e. With p=false and e=true, bit 14 is 0, bit 15 is 1 and bit 11 is 0.
void RtlJaguar3Device::apply_cca_registers_locked(bool p, bool e) {
  auto& t = *adapter.transport;
  const uint32_t r520 = t.read32(0x0520);
  const uint32_t r524 = t.read32(0x0524);
  adapter.rtw_write<uint32_t>(0x0520, (r520 & 0xFFFF3FFF) | uint32_t(p) << 14 | uint32_t(e) << 15);
  adapter.rtw_write<uint32_t>(0x0524, (r524 & 0xFFFFF7FF) | uint32_t(!e) << 11);
}

void RtlJaguar3Device::apply_cca_mode_locked(bool disable) { apply_cca_registers_locked(disable, disable); }

void RtlJaguar3Device::apply_cca_gates_locked(bool p, bool e) { apply_cca_registers_locked(p, e); }

// Stores the choice even while the radio is down and touches the registers only when it is up.
// SetCcaGates differs: it refuses and stores nothing while down.
void RtlJaguar3Device::SetCcaMode(bool d) {
  {
    std::lock_guard lock(device_mutex);
    cca_primary_gate = d;
    edcca_gate = d;
    if (up) apply_cca_mode_locked(d);
  }
  logger->info("Jaguar3: MAC carrier-sense {}", d ? "DISABLED (dis_cca: CCA+EDCCA)" : "enabled (default)");
}

bool RtlJaguar3Device::SetCcaGates(bool p, bool e) {
  std::lock_guard lock(device_mutex);
  if (!up) return false;
  cca_primary_gate = p;
  edcca_gate = e;
  apply_cca_gates_locked(p, e);
  logger->info("Jaguar3: CCA gates primary={} edcca={}", p ? "OFF" : "on", e ? "OFF" : "on");
  return true;
}

// Answers from bits 14 and 15 of the live register, not from the stored flags. When it returns
// false, p and e are left untouched.
bool RtlJaguar3Device::GetCcaGates(bool& p, bool& e) {
  std::lock_guard lock(device_mutex);
  if (!up) return false;
  const uint32_t v = adapter.transport->read32(0x0520);
  p = (v >> 14) & 1;
  e = (v >> 15) & 1;
  return true;
}

// Gives the power of two by which the 4 us CCX tick stretches on narrow channels: 8 us at 10 MHz,
// 16 us at 5 MHz.
int RtlJaguar3Device::ccx_tick_shift_now() {
  switch (tuned_width()) {
    case CHANNEL_WIDTH_10:
      return 1;
    case CHANNEL_WIDTH_5:
      return 2;
    default:
      return 0;
  }
}

// Holds device_mutex from the first read to the last reset, so no other holder of the lock can
// clear the counters in between. Each call restarts the counters, so the next one reports what
// came after this one.
RxEnergy RtlJaguar3Device::GetRxEnergy(bool with_nhm) {
  std::lock_guard lock(device_mutex);
  auto& t = *adapter.transport;
  RxEnergy e{};
  const uint32_t r2c08 = t.read32(0x2C08);
  const uint32_t r1a5c = t.read32(0x1A5C);
  const uint32_t r2d04 = t.read32(0x2D04);
  const uint32_t r2d08 = t.read32(0x2D08);
  const uint32_t r2d10 = t.read32(0x2D10);
  const uint32_t r2d20 = t.read32(0x2D20);
  const uint32_t r2d0c = t.read32(0x2D0C);
  const uint32_t r1d70 = t.read32(0x1D70);
  // Sixteen-bit counters, two to a word.
  auto lo = [](uint32_t v) { return v & 0xFFFF; };
  auto hi = [](uint32_t v) { return v >> 16; };
  e.counters_valid = true;
  // The sum begins in the upper half of 0x2D04 and ends in the lower half of 0x2D0C; the other
  // half of each of those two words stays out. A 0x2D04 of 0x00050003 adds 5, not 8.
  e.false_alarms = hi(r2d04) + lo(r2d08) + hi(r2d08) + lo(r2d10) + hi(r2d10) + lo(r2d20) +
                   hi(r2d20) + lo(r2d0c);
  e.cck_false_alarms = lo(r1a5c);
  e.ofdm_cca = hi(r2c08);
  e.cck_cca = lo(r2c08);
  e.igi_valid = true;
  e.igi = uint8_t(r1d70 & 0x7F);
  e.tick_us = 4;
  if (with_nhm) {
    std::lock_guard state(radio_state_mutex);
    mark_ccx_disturbed(kCcxAbortCompeting);
    // This reading reprograms the block that ArmNhmBusy set up. Clearing both flags makes
    // ReadNhmBusy return an empty result and makes the next ArmNhmBusy write its thresholds again.
    nhm_busy.configured = false;
    nhm_busy.armed = false;
    // Shifting the count down as the tick grows keeps the window constant: 500 ticks of 4 us and
    // 250 of 8 us both last 2000 us.
    const uint32_t s = uint32_t(ccx_tick_shift_now());
    quarnell::read_nhm(
        kNhmRegsJ3, e.igi, [&t](uint16_t a) { return t.read32(a); },
        [this](uint16_t a, uint32_t m, uint32_t v) { adapter.phy_set_bb_reg(a, m, v); }, e,
        uint16_t(500 >> s), s);
  }
  // The counter resets, each register read once: 0x1A2C [0xC000] = 0, 2;
  // [0x3000] = 0, 2; 0x1D2C bit 31 = 0; 0x1EB4 bit 25 = 1, 0; 0x1D2C bit 31
  // = 1.
  uint32_t v = t.read32(0x1A2C);
  v &= ~0xC000u;
  adapter.rtw_write<uint32_t>(0x1A2C, v);
  v |= 2u << 14;
  adapter.rtw_write<uint32_t>(0x1A2C, v);
  v &= ~0x3000u;
  adapter.rtw_write<uint32_t>(0x1A2C, v);
  v |= 2u << 12;
  adapter.rtw_write<uint32_t>(0x1A2C, v);
  // The pulse on 0x1EB4 bit 25 falls while bit 31 here is low. The last write sets bit 31 whatever
  // it was on entry, and the other bits return to the values read here.
  const uint32_t r1d2c = t.read32(0x1D2C);
  adapter.rtw_write<uint32_t>(0x1D2C, r1d2c & ~0x80000000u);
  const uint32_t r1eb4 = t.read32(0x1EB4);
  adapter.rtw_write<uint32_t>(0x1EB4, r1eb4 | 0x02000000u);
  adapter.rtw_write<uint32_t>(0x1EB4, r1eb4 & ~0x02000000u);
  adapter.rtw_write<uint32_t>(0x1D2C, r1d2c | 0x80000000u);
  return e;
}

// Returns the period really programmed, in microseconds, or 0 when nothing was armed. The caller
// should use that figure, as rounding and clamping can move it away from the request.
uint32_t RtlJaguar3Device::ArmNhmBusy(uint32_t period_us) {
  std::lock_guard lock(device_mutex);
  if (period_us == 0 || !up) return 0;
  const uint32_t s = uint32_t(ccx_tick_shift_now());
  // Dividing by the tick length of 4 << s is a shift by s + 2. At 10 MHz, 10000 us gives 10000 >>
  // 3 = 1250 ticks of 8 us. A request of 3 us shifts to 0 and is raised to one tick; the upper
  // clamp fits the 16-bit field.
  const uint32_t ticks = std::clamp<uint32_t>(period_us >> (s + 2), 1, 0xFFFF);
  std::lock_guard state(radio_state_mutex);
  mark_ccx_disturbed(kCcxAbortCompeting);
  nhm_busy.armed = false;
  auto& t = *adapter.transport;
  // Thresholds and control word are prepared once and reused until another CCX user clears
  // configured. A failed write returns with the flag still false, so the next call starts over.
  if (!nhm_busy.configured) {
    const uint32_t r1e40 = t.read32(0x1E40);
    const uint32_t r1e5c = t.read32(0x1E5C);
    const uint32_t r1e60 = t.read32(0x1E60);
    const bool ok = adapter.rtw_write<uint32_t>(0x1E44, 0x1E18120C) &&
                    adapter.rtw_write<uint32_t>(0x1E48, 0x36302A24) &&
                    adapter.rtw_write<uint32_t>(0x1E5C, (r1e5c & 0xFF00FFFF) | 0x003C0000);
    if (!ok) return 0;
    nhm_busy.ctrl = (r1e60 & 0x0000F0FD) | 0x50460300;
    nhm_busy.period_word = r1e40 & 0xFFFF;
  }
  const uint32_t word = ticks << 16 | (nhm_busy.period_word & 0xFFFF);
  // The mask used for ctrl leaves bit 1 clear, so these two writes make a 0 to 1 edge on it. The
  // period must be in place before that edge.
  const bool ok = adapter.rtw_write<uint32_t>(0x1E40, word) &&
                  adapter.rtw_write<uint32_t>(0x1E60, nhm_busy.ctrl & ~2u) &&
                  adapter.rtw_write<uint32_t>(0x1E60, nhm_busy.ctrl | 2u);
  if (!ok) {
    nhm_busy.configured = false;
    nhm_busy.armed = false;
    return 0;
  }
  nhm_busy.period_word = word;
  nhm_busy.configured = true;
  nhm_busy.armed = true;
  return ticks * (4u << s);
}

// Reading does not disarm, so a caller can poll until done is set. With nothing armed the result
// stays zeroed, period included.
NhmBusy RtlJaguar3Device::ReadNhmBusy() {
  std::lock_guard lock(device_mutex);
  std::lock_guard state(radio_state_mutex);
  NhmBusy out{};
  if (!up || !nhm_busy.armed) return out;
  auto& t = *adapter.transport;
  const uint32_t status = t.read32(0x2D4C);
  const uint32_t words[3] = {t.read32(0x2D40), t.read32(0x2D44), t.read32(0x2D48)};
  out.done = (status >> 16) & 1;
  // Four bins sit in each word, lowest byte first: bin 5 is words[1] shifted right by 8.
  for (size_t i = 0; i < 12; ++i) out.bins[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
  out.duration = uint16_t(status);
  out.period = uint16_t(nhm_busy.period_word >> 16);
  return out;
}

// The body runs with both mutexes held and may reprogram the block, so any armed busy measurement
// is dropped first. True means that the body ran, not that it measured something.
bool RtlJaguar3Device::with_ccx(const CcxBody& body) {
  if (!up) return false;
  std::lock_guard lock(device_mutex);
  std::lock_guard state(radio_state_mutex);
  nhm_busy.configured = false;
  nhm_busy.armed = false;
  auto& t = *adapter.transport;
  body(
      kNhmRegsJ3, [&t](uint16_t a) { return t.read32(a); },
      [this](uint16_t a, uint32_t m, uint32_t v) { adapter.phy_set_bb_reg(a, m, v); });
  return true;
}

RxPathActivity RtlJaguar3Device::GetActiveRxPaths() { return rx_paths.snapshot(20); }

// Takes the receive sums and zeroes them under one lock, so each verdict covers the frames since
// the previous call. A group without samples keeps its valid flag unset.
RxQuality RtlJaguar3Device::GetRxQuality() {
  quarnell::RxQualitySnapshot snap;
  {
    std::lock_guard lock(rx_stats_mutex);
    const auto& s = rx_stats;
    snap.frames = int(std::min<uint64_t>(s.power_frames, INT32_MAX));
    if (s.power_frames > 0) {
      snap.rssi_avg_raw = int(s.power_sum / int64_t(s.power_frames));
      snap.rssi_max_raw = s.power_max;
    }
    if (s.snr_count > 0) {
      // The cast keeps the division signed; with an unsigned divisor a negative sum would turn
      // into a huge positive number. The quotient is cut toward zero.
      snap.snr_avg_hdb = int(s.snr_sum / int64_t(s.snr_count));
      snap.snr_min_hdb = s.snr_min;
      snap.snr_valid = true;
    }
    if (s.evm_count > 0) {
      snap.evm_avg_hdb = int(s.evm_sum / int64_t(s.evm_count));
      snap.evm_valid = true;
    }
    if (s.noise_count > 0) {
      snap.noise_dbm = s.noise_sum_dbm / double(s.noise_count);
      snap.noise_valid = true;
    }
    rx_stats = jaguar3::RxStats{};
  }
  // Called after rx_stats_mutex is released, so the receive callback does not wait behind these
  // register reads. It also resets the hardware counters and cancels an armed busy measurement.
  const RxEnergy energy = GetRxEnergy(true);
  return quarnell::build_rx_quality(snap, energy, kLinkThresholdsJ3);
}
