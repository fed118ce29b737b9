#pragma once
// Frames to inject, byte by byte: a radiotap header with the fields the
// transmit path reads (rate, channel, dBm TX power, MCS, VHT; TSFT and
// flags to push the others off their natural places), then an 802.11
// frame.

#include <cstdint>
#include <optional>
#include <vector>

namespace j2fix {

class Radiotap {
 public:
  Radiotap& tsft(uint64_t v) {
    tsft_ = v;
    return *this;
  }
  Radiotap& flags(uint8_t v) {
    flags_ = v;
    return *this;
  }
  Radiotap& rate(uint8_t code) {
    rate_ = code;
    return *this;
  }
  Radiotap& channel(uint16_t mhz, uint16_t flags = 0) {
    channel_ = {mhz, flags};
    return *this;
  }
  Radiotap& dbm_tx_power(int8_t dbm) {
    power_ = dbm;
    return *this;
  }
  Radiotap& mcs(uint8_t known, uint8_t flags, uint8_t index) {
    mcs_ = {known, flags, index};
    return *this;
  }
  // VHT: known, flags, bandwidth byte, user 0's MCS/streams byte, coding.
  Radiotap& vht(uint16_t known, uint8_t flags, uint8_t bandwidth, uint8_t mcs_nss0, uint8_t coding = 0) {
    vht_ = Vht{known, flags, bandwidth, mcs_nss0, coding};
    return *this;
  }

  std::vector<uint8_t> header() const {
    std::vector<uint8_t> h(8, 0);
    uint32_t present = 0;
    auto align = [&](size_t a) {
      while (h.size() % a != 0) h.push_back(0);
    };
    auto put = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) h.push_back(uint8_t(v >> (8 * i)));
    };
    if (tsft_) {
      present |= 1u << 0;
      align(8);
      put(*tsft_, 8);
    }
    if (flags_) {
      present |= 1u << 1;
      put(*flags_, 1);
    }
    if (rate_) {
      present |= 1u << 2;
      put(*rate_, 1);
    }
    if (channel_) {
      present |= 1u << 3;
      align(2);
      put(channel_->mhz, 2);
      put(channel_->flags, 2);
    }
    if (power_) {
      present |= 1u << 10;
      put(uint8_t(*power_), 1);
    }
    if (mcs_) {
      present |= 1u << 19;
      put(mcs_->known, 1);
      put(mcs_->flags, 1);
      put(mcs_->index, 1);
    }
    if (vht_) {
      present |= 1u << 21;
      align(2);
      put(vht_->known, 2);
      put(vht_->flags, 1);
      put(vht_->bandwidth, 1);
      put(vht_->mcs_nss0, 1);
      put(0, 3);  // users 1-3
      put(vht_->coding, 1);
      put(0, 1);  // group id
      put(0, 2);  // partial AID
    }
    h[2] = uint8_t(h.size());
    h[3] = uint8_t(h.size() >> 8);
    for (int i = 0; i < 4; ++i) h[size_t(4 + i)] = uint8_t(present >> (8 * i));
    return h;
  }

  // The header, then the 802.11 frame.
  std::vector<uint8_t> frame(const std::vector<uint8_t>& dot11) const {
    std::vector<uint8_t> f = header();
    f.insert(f.end(), dot11.begin(), dot11.end());
    return f;
  }

 private:
  struct Channel {
    uint16_t mhz, flags;
  };
  struct Mcs {
    uint8_t known, flags, index;
  };
  struct Vht {
    uint16_t known;
    uint8_t flags, bandwidth, mcs_nss0, coding;
  };
  std::optional<uint64_t> tsft_;
  std::optional<uint8_t> flags_;
  std::optional<uint8_t> rate_;
  std::optional<Channel> channel_;
  std::optional<int8_t> power_;
  std::optional<Mcs> mcs_;
  std::optional<Vht> vht_;
};

// An 802.11 frame of n bytes (at least 24): frame control type (0x08 data,
// 0x80 beacon, 0xD0 action ...), address 1 (broadcast or a unicast peer),
// and numbered bytes after the header.
inline std::vector<uint8_t> dot11(size_t n, uint8_t frame_control = 0x08, bool broadcast = false) {
  std::vector<uint8_t> f(n, 0);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(0x30 + i);
  if (n > 0) f[0] = frame_control;
  if (n > 1) f[1] = 0;
  for (size_t i = 4; i < 10 && i < n; ++i) f[i] = broadcast ? 0xFF : uint8_t(0x02 + i);
  return f;
}

}  // namespace j2fix
