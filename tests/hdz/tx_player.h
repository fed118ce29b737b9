#pragma once
// Plays the HDZero test transmitter through FrontEnd::push and matches the
// frames handed on against the transmitter's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <cmath>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <memory>
#include <vector>

#include "hdz/frontend.h"
#include "hdz/picture.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"

namespace hdz::test {

namespace tx = sim::hdz_tx;

// What the receiver handed on, frame by frame.
struct Received {
  struct Frame {
    std::vector<uint8_t> bytes;
    Mode const* mode = nullptr;
    int64_t sent = -1;  // the transmitter's frame number, -1: no match
    // The closest kept frame when none matched: its number, the bytes that
    // differ and the bins that carried them.
    int64_t closest = -1;
    size_t differ = 0;
    std::vector<uint16_t> differ_bins;
    std::vector<std::pair<int, int>> parts;
  };
  std::vector<Frame> frames;
  size_t mismatched = 0;
  size_t calls = 0;
  size_t calls_with_status = 0;
};

struct Scenario {
  tx::Config config;
  tx::Impairments imp;
  double channel_hz = 5e6;
  int antennas = 1;
  int part_rows = 0;
  double seconds = 0.25;
  uint64_t block = 65'536;  // samples per push
};

// Plays the capture through one front end; matches every whole frame
// against the transmitter's kept frames at the moment it arrives.
struct Player {
  explicit Player(Scenario const& run)
      : r(run),
        capture(run.config, run.channel_hz, run.imp),
        fe(run.channel_hz, 8, run.antennas, static_cast<Band>(capture.transmitter().mode().band)) {
    fe.part_rows = run.part_rows;
  }

  void play() { play(r.seconds); }
  void play(double seconds) {
    const uint64_t total = static_cast<uint64_t>(seconds * 40e6);
    std::vector<int16_t> a(2 * r.block), b(2 * r.block);
    std::vector<uint8_t> open;
    auto cb = [&](uint8_t const* data, size_t bytes, Mode const& mode, int from, int to) {
      got.calls += 1;
      if (fe.link.osd.have_status) got.calls_with_status += 1;
      const size_t row_bytes = static_cast<size_t>(frame_bytes(mode) / mode.block_rows);
      if (from == 0) open.clear();
      open.resize(static_cast<size_t>(from) * row_bytes);
      open.insert(open.end(), data, data + bytes);
      parts.emplace_back(from, to);
      if (to != mode.block_rows) return;
      Received::Frame f;
      f.bytes = open;
      f.mode = &mode;
      f.parts = parts;
      parts.clear();
      for (auto const& t : capture.transmitter().frames()) {
        if (t.bytes.size() >= f.bytes.size() && std::equal(f.bytes.begin(), f.bytes.end(), t.bytes.begin()) &&
            std::string(t.mode->name) == mode.name) {
          f.sent = static_cast<int64_t>(t.frame);
          if (t.picture) {
            last_reference = t.picture;
          }
        }
      }
      if (f.sent < 0) {
        got.mismatched += 1;
        size_t best = SIZE_MAX;
        for (auto const& t : capture.transmitter().frames()) {
          if (t.bytes.size() < f.bytes.size()) continue;
          size_t d = 0;
          for (size_t i = 0; i < f.bytes.size(); ++i) d += f.bytes[i] != t.bytes[i];
          if (d < best) {
            best = d;
            f.closest = static_cast<int64_t>(t.frame);
            f.differ = d;
            f.differ_bins.clear();
            for (size_t i = 0; i < f.bytes.size(); ++i) {
              if (f.bytes[i] != t.bytes[i]) f.differ_bins.push_back(t.byte_bin[i]);
            }
          }
        }
      }
      got.frames.push_back(std::move(f));
    };
    for (uint64_t done = 0; done < total; done += r.block) {
      capture.render_int16(r.block, a.data(), r.antennas == 2 ? b.data() : nullptr);
      // Path B hears the air six samples early.
      if (r.antennas == 2) prep.process(b.data(), r.block);
      fe.push(a.data(), r.block, cb, r.antennas == 2 ? b.data() : nullptr);
    }
  }

  Scenario r;
  tx::Capture capture;
  FrontEnd fe;
  Received got;
  AntennaPrep prep;
  std::vector<std::pair<int, int>> parts;
  std::shared_ptr<const tx::EncodedPicture> last_reference;
};

inline Scenario basic(int mode) {
  Scenario r;
  r.config.mode = mode;
  r.config.keep_frames = 4;
  r.imp.snr_db = 30;
  return r;
}

// The standard impairments: carrier +2.3 bins, clock +20 ppm, a second path
// 10 dB down and 4 OFDM samples late.
inline Scenario impaired(int mode) {
  Scenario r = basic(mode);
  const int L = tx::kModes[mode].rate_msps();
  r.imp.carrier_hz = 2.3 * L * 1e6 / 1024.0;
  r.imp.clock_ppm = 20;
  r.imp.multipath = {tx::Tap{0, 1.0}, tx::Tap{static_cast<int>(std::lround(4.0 * 40 / L)), std::polar(std::pow(10.0, -0.5), 1.0)}};
  return r;
}

// Frames of the expected mode: all identical to sent frames, and the sent
// numbers without a gap.
inline void expect_whole_run(Received const& got, Mode const& mode, size_t at_least) {
  std::vector<int64_t> sent;
  for (auto const& f : got.frames) {
    if (f.mode != &mode) continue;
    EXPECT_GE(f.sent, 0) << "a frame of " << mode.name << " differs from every sent frame";
    sent.push_back(f.sent);
  }
  EXPECT_GE(sent.size(), at_least) << mode.name;
  for (size_t k = 1; k < sent.size(); ++k) EXPECT_EQ(sent[k], sent[k - 1] + 1) << mode.name;
}

inline void expect_picture(Player const& p) {
  ASSERT_TRUE(p.last_reference);
  ASSERT_FALSE(p.got.frames.empty());
  Received::Frame const* f = nullptr;
  for (auto const& g : p.got.frames) {
    if (g.sent >= 0) f = &g;
  }
  ASSERT_NE(f, nullptr);
  // Only the reference of the matched frame is meaningful: the test card
  // is the same picture in every frame.
  tx::Picture const& ref = p.last_reference->reference;
  Mode const& m = *f->mode;
  ASSERT_EQ(ref.width, m.width);
  std::vector<uint8_t> out(static_cast<size_t>(m.width) * static_cast<size_t>(m.block_rows) * 8 * 4);
  decode_frame(m, f->bytes.data(), f->bytes.size(), out.data(), nullptr);
  int worst = 0;
  const int rows = std::min(ref.height, m.block_rows * 8);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < m.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int a = out[(static_cast<size_t>(y) * m.width + x) * 4 + c];
        const int b = ref.rgb[(static_cast<size_t>(y) * m.width + x) * 3 + c];
        worst = std::max(worst, std::abs(a - b));
      }
    }
  }
  EXPECT_LE(worst, 1) << m.name;
}

}  // namespace hdz::test
