/*
 * Airs a beacon from the chip's reserved page and shifts its TBTT, the moment it is due. start()
 * downloads the frame and then arms port 0; the timing calls need the interval it stores, and they
 * download the kept frame again after each change. tbtt_phase_us_ records where the TBTT lies
 * within TSF modulo the interval, which is how adjust_timing() finds the next one. Methods ending
 * in _locked expect the caller to hold the device mutex; the public ones take it themselves.
 */
#include "driver/jaguar2/beacon.h"

#include "driver/clock.h"
#include "driver/tx_agg.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace jaguar2 {

namespace {

constexpr uint16_t kNetType = 0x0102;
constexpr uint16_t kFwhwTxq = 0x0420;
constexpr uint32_t kBcnqDownload = 1u << 22;
constexpr uint16_t kBcnCtrl = 0x0550;
constexpr uint16_t kBcnInterval = 0x0554;
constexpr uint16_t kTsfLow = 0x0560;
constexpr uint16_t kTsfHigh = 0x0564;
constexpr int64_t kTu = 1024;  // microseconds
constexpr int kDefaultIntervalTu = 100;
// The interval register has 16 bits: an interval it cannot hold would air
// the beacon at another one than the timing operations reckon with.
constexpr int kMaxIntervalTu = 0xFFFF;

// The radiotap header's length, when the frame holds it.
size_t radiotap_strip(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 4) return 0;
  // The length is little-endian in bytes 2 and 3: 0C 00 means 12. A length beyond the frame counts
  // as no header, so the whole buffer is taken as the beacon.
  const size_t rt = size_t(frame[2] | frame[3] << 8);
  return rt > length ? 0 : rt;
}

// The % operator keeps the sign of a: -1000 with a period of 102400 gives -1000, which becomes
// 101400.
int64_t mod_non_negative(int64_t a, int64_t p) {
  const int64_t m = a % p;
  return m < 0 ? m + p : m;
}

}  // namespace

Beacons::Beacons(RtlAdapter adapter, std::shared_ptr<Logger> logger, std::mutex& device_mutex,
                 HalmacJaguar2Fw& fw, const quarnell::StationArm& station)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      device_mutex_(device_mutex),
      fw_(fw),
      station_(station) {}

bool Beacons::start(const uint8_t* frame, size_t length, int interval_tu) {
  std::lock_guard lock(device_mutex_);
  if (station_.armed()) {
    logger_->error("beacon-tbtt(J2): refused: a station identity owns port 0 (ClearStationIdentity first)");
    return false;
  }
  const size_t rt = radiotap_strip(frame, length);
  const uint8_t* beacon = frame != nullptr ? frame + rt : nullptr;
  const size_t beacon_len = frame != nullptr ? length - rt : 0;
  if (!fw_.send_fw_page(fw_.rsvd_boundary, beacon, beacon_len, true)) {
    logger_->error("beacon(J2): rsvd-page beacon download failed");
    return false;
  }
  // 24 bytes is the 802.11 management header: the transmitter address starts at byte 10 and the
  // BSSID at 16. A shorter frame leaves the address registers as they are.
  if (beacon_len >= 24) {
    auto le32 = [](const uint8_t* p) {
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    adapter_.rtw_write<uint32_t>(0x0610, le32(beacon + 10));
    adapter_.rtw_write<uint16_t>(0x0614, uint16_t(beacon[14] | beacon[15] << 8));
    adapter_.rtw_write<uint32_t>(0x0618, le32(beacon + 16));
    adapter_.rtw_write<uint16_t>(0x061C, uint16_t(beacon[20] | beacon[21] << 8));
  }
  // Set before the arming writes, so that when arming fails and the rollback does too, stop()
  // still gets past its first check and can retry the disable.
  owns_port0_ = true;

  const int register_interval = std::clamp(interval_tu, 0, kMaxIntervalTu);
  try {
    quarnell::ITransport& t = *adapter_.transport;
    // The first refused write skips the rest, so the beacon queue is switched on only after net
    // type, interval and beacon control were accepted.
    const bool landed = adapter_.rtw_write<uint8_t>(kNetType, uint8_t(t.read8(kNetType) | 0x03)) &&
                        adapter_.rtw_write<uint16_t>(kBcnInterval, uint16_t(register_interval)) &&
                        adapter_.rtw_write<uint8_t>(kBcnCtrl, 0x18) &&
                        adapter_.rtw_write<uint32_t>(kFwhwTxq, t.read32(kFwhwTxq) | kBcnqDownload);
    if (!landed) {
      rollback_beacon_arm_locked("a register write was refused");
      return false;
    }
  } catch (...) {
    rollback_beacon_arm_locked("a register access threw");
    throw;
  }

  beacon_.assign(beacon, beacon + beacon_len);
  interval_tu_ = interval_tu <= 0 ? kDefaultIntervalTu : register_interval;
  tbtt_phase_us_ = 0;
  logger_->info(
      "beacon(J2): beacon@rsvd_boundary, net_type->AP, BCN_CTRL=0x18, EN_BCNQ_DL (interval {} TU)",
      interval_tu);
  return true;
}

void Beacons::rollback_beacon_arm_locked(const char* reason) {
  beacon_.clear();
  interval_tu_ = 0;
  tbtt_phase_us_ = 0;
  if (disable_beacon_locked()) {
    owns_port0_ = false;
    logger_->error("beacon(J2): StartBeacon failed mid-arm ({}) - rolled back", reason);
  } else {
    logger_->error(
        "beacon(J2): StartBeacon failed mid-arm ({}) and the rollback did not land - StopBeacon will retry the "
        "disable",
        reason);
  }
}

bool Beacons::disable_beacon_locked() {
  // Every write is tried, whatever the one before did: as much as can be
  // switched off is.
  try {
    quarnell::ITransport& t = *adapter_.transport;
    bool landed = adapter_.rtw_write<uint8_t>(kBcnCtrl, 0x10);
    // "landed" stands last on purpose: put first, a refused write before it would short-circuit
    // this one away.
    landed = adapter_.rtw_write<uint32_t>(kFwhwTxq, t.read32(kFwhwTxq) & ~kBcnqDownload) && landed;
    // An armed station identity owns port 0, so its net type must stay.
    if (!station_.armed()) {
      landed = adapter_.rtw_write<uint8_t>(kNetType, uint8_t(t.read8(kNetType) & 0xFC)) && landed;
    }
    return landed;
  } catch (const std::exception&) {
    return false;
  }
}

bool Beacons::update_payload(const uint8_t* frame, size_t length) {
  std::lock_guard lock(device_mutex_);
  if (beacon_.empty()) {
    logger_->error("beacon(J2): UpdateBeaconPayload without an active beacon");
    return false;
  }
  const size_t rt = radiotap_strip(frame, length);
  if (frame == nullptr) {
    beacon_.clear();
  } else {
    beacon_.assign(frame + rt, frame + length);
  }
  // The new payload is already stored, so if this download fails, the next timing change sends it
  // again.
  return redownload_beacon_locked();
}

bool Beacons::redownload_beacon_locked() {
  if (beacon_.empty()) return false;
  if (!fw_.send_fw_page(fw_.rsvd_boundary, beacon_.data(), beacon_.size(), true)) {
    logger_->error("beacon(J2): TBTT-steer rsvd-page re-download failed — beacon may have stopped airing");
    return false;
  }
  return true;
}

bool Beacons::stop() {
  std::lock_guard lock(device_mutex_);
  // An empty beacon_ with owns_port0_ still set is the state after a failed disable; it must pass
  // here for the retry to work.
  if (beacon_.empty() && !owns_port0_) return false;
  const bool landed = disable_beacon_locked();
  beacon_.clear();
  interval_tu_ = 0;
  if (!landed) {
    logger_->error("beacon(J2): StopBeacon - a disable write was refused; retry StopBeacon");
    return false;
  }
  owns_port0_ = false;
  logger_->info("beacon(J2): stopped (EN_BCN off, EN_BCNQ_DL off, net_type->NoLink)");
  return true;
}

// Forgets the beacon without touching a register; owns_port0_ is left as it was.
void Beacons::reset_locked() {
  beacon_.clear();
  interval_tu_ = 0;
  tbtt_phase_us_ = 0;
}

uint64_t Beacons::read_tsf_locked() {
  quarnell::ITransport& t = *adapter_.transport;
  uint32_t high = t.read32(kTsfHigh);
  uint32_t low = t.read32(kTsfLow);
  // Two 32-bit reads can straddle a carry: high 5 read before it and low 3 after it would give a
  // time 2^32 microseconds too early. A changed high word reveals this.
  const uint32_t again = t.read32(kTsfHigh);
  if (again != high) {
    // The low word wrapped between the reads: both again.
    high = t.read32(kTsfHigh);
    low = t.read32(kTsfLow);
  }
  return uint64_t(high) << 32 | low;
}

void Beacons::write_tsf_words_locked(uint64_t tsf) {
  adapter_.rtw_write<uint32_t>(kTsfLow, uint32_t(tsf));
  adapter_.rtw_write<uint32_t>(kTsfHigh, uint32_t(tsf >> 32));
}

uint64_t Beacons::read_tsf() {
  std::lock_guard lock(device_mutex_);
  try {
    return read_tsf_locked();
  } catch (const std::exception&) {
    return 0;
  }
}

bool Beacons::write_tsf(uint64_t tsf) {
  std::lock_guard lock(device_mutex_);
  try {
    return quarnell::write_tsftr(adapter_, tsf);
  } catch (const std::exception&) {
    return false;
  }
}

// Moves the TBTT by whole TUs without touching the TSF: one beacon interval is made longer or
// shorter, then the old one is restored. At interval 100, a shift of 3000 us rounds to 3 TU, so
// one interval of 103 is set and 3072 is returned. Shifts under 512 us round to nothing and return
// 0. The call sleeps for more than a beacon interval at times, with the mutex released meanwhile.
int Beacons::adjust_timing(int shift_us) {
  int64_t interval = 0;
  {
    std::lock_guard lock(device_mutex_);
    interval = interval_tu_;
  }
  const int64_t shift = shift_us;
  const int64_t magnitude = shift < 0 ? -shift : shift;
  if (interval <= 0 || magnitude < 512) return 0;

  int64_t n = (magnitude + kTu / 2) / kTu;  // halves away from zero
  if (shift < 0) n = -n;
  // The one-shot interval cannot drop below 1 TU: interval 100 with a shift of -200 TU gives 1, so
  // only -99 TU are made and reported.
  const int64_t one_shot = std::clamp<int64_t>(interval + n >= 2 ? interval + n : 1, 1, kMaxIntervalTu);
  const int64_t made = one_shot - interval;
  const int64_t period = interval * kTu;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;

  try {
    auto phase_now = [&] {
      quarnell::ITransport& t = *adapter_.transport;
      const uint32_t high = t.read32(kTsfHigh);
      const uint32_t low = t.read32(kTsfLow);
      const int64_t tsf_mod = int64_t((uint64_t(high) << 32 | low) % uint64_t(period));
      return mod_non_negative(tsf_mod - tbtt_phase_us_, period);
    };
    int64_t phase = 0;
    {
      std::lock_guard lock(device_mutex_);
      phase = phase_now();
    }
    // Not right before a TBTT: the interval change must not race it.
    if (phase > period - 20000) quarnell::clock().sleep_for(microseconds(period - phase) + milliseconds(5));
    {
      // Measured again because time has passed since the first reading, and under the same lock as
      // the write, so that the sleep below starts from a fresh phase.
      std::lock_guard lock(device_mutex_);
      phase = phase_now();
      adapter_.rtw_write<uint16_t>(kBcnInterval, uint16_t(one_shot));
    }
    // Waits out the current interval and half of the one-shot one, to restore the register far
    // from a TBTT on either side. With period 102400, phase 30000 and one-shot 103 that is 72400 +
    // 52736 = 125136 us.
    quarnell::clock().sleep_for(microseconds(period - phase + one_shot * kTu / 2));
    std::lock_guard lock(device_mutex_);
    adapter_.rtw_write<uint16_t>(kBcnInterval, uint16_t(interval));
    tbtt_phase_us_ = mod_non_negative(made * kTu + tbtt_phase_us_, period);
    if (!redownload_beacon_locked()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  logger_->info("beacon(J2): TBTT shift {} TU ({} us) via one-shot interval {}->{}->{} TU + rsvd-page re-download",
                made, made * kTu, interval, one_shot, interval);
  return int(made * kTu);
}

int Beacons::adjust_timing_fine(int shift_us) {
  std::lock_guard lock(device_mutex_);
  if (interval_tu_ <= 0) return 0;
  try {
    const uint64_t tsf = read_tsf_locked();
    const uint8_t ctrl = adapter_.transport->read8(kBcnCtrl);
    adapter_.rtw_write<uint8_t>(kBcnCtrl, uint8_t(ctrl & 0xF7));
    // Setting the TSF back by 300 makes its next multiple of the interval, and so the TBTT, come
    // 300 us later. A negative shift wraps in unsigned arithmetic and moves the TSF forward.
    // Unlike pin_tbtt(), this leaves the time base changed.
    write_tsf_words_locked(tsf - uint64_t(int64_t(shift_us)));
    adapter_.rtw_write<uint8_t>(kBcnCtrl, uint8_t(ctrl | 0x08));
    tbtt_phase_us_ = 0;
    if (!redownload_beacon_locked()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  logger_->info("beacon(J2): fine TBTT shift {} us (TSF toggle + rsvd-page re-download)", shift_us);
  return shift_us;
}

int Beacons::pin_tbtt(int offset_us) {
  std::lock_guard lock(device_mutex_);
  if (interval_tu_ <= 0) return 0;
  const int64_t period = int64_t(interval_tu_) * kTu;
  // Any offset is reduced to one interval: -1000 at 100 TU becomes 101400. The result is this
  // reduced value, so an offset of 0 answers 0 just as a failure does.
  const int64_t t = mod_non_negative(offset_us, period);
  try {
    const uint64_t tsf = read_tsf_locked();
    const uint8_t ctrl = adapter_.transport->read8(kBcnCtrl);
    adapter_.rtw_write<uint8_t>(kBcnCtrl, uint8_t(ctrl & 0xF7));
    // The chip restarts its TBTT count at the shifted time base ...
    write_tsf_words_locked(tsf - uint64_t(t));
    adapter_.rtw_write<uint8_t>(kBcnCtrl, uint8_t(ctrl | 0x08));
    // ... and keeps that phase when the time base is put back.
    write_tsf_words_locked(read_tsf_locked() + uint64_t(t));
    if (!redownload_beacon_locked()) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  tbtt_phase_us_ = t;
  logger_->info("beacon(J2): TBTT pinned to TSF%%interval == {} us (TSF-preserving; requested {})", t, offset_us);
  return int(t);
}

}  // namespace jaguar2
