#pragma once
// The covering table of transmitter cases for the front end's acquisition
// and tracking, shared by the quick program (run under the sanitizers too)
// and the long one that plays every case for 2,000 symbols.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hdz/frontend.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"

namespace hdz::test {

namespace tx = sim::hdz_tx;

struct Case {
  int mode;  // index into the transmitter's mode table
  double channel_hz;
  int bins;         // integer carrier offset
  double fraction;  // and its fraction, in spacings
  double snr_db;
  double ppm;
  int kind_phase;
  bool centre_pilot = false;  // the kind-3 pilot on a = -4, inside the empty centre
};

// Covers both bands, and in each band every fraction, clock offset and
// SNR, with every integer offset of the search range somewhere and both
// ends of the range (-6.45 and +6.37 bins); not the whole product, which
// would cost minutes of transmitter time.  Transmitters that send the
// pilot in the centre gap must be heard as well as those that leave it
// empty.
inline constexpr Case kCases[] = {
    {0, 0.0, -6, -0.45, 30, 0, 0, false},    {2, 3.0e6, -3, 0.0, 15, 50, 1, true},
    {4, -2.5e6, 2, 0.37, 30, -50, 2, false}, {5, 1.5e6, 6, 0.37, 15, -50, 3, false},
    {5, -2.0e6, 0, -0.45, 30, 50, 0, true},  {5, 0.0, -6, 0.0, 15, 0, 1, false},
};

inline Band band_of(Case const& c) { return tx::kModes[c.mode].band == 1 ? Band::narrow : Band::wide; }
inline int rate_of(Case const& c) { return tx::kModes[c.mode].rate_msps(); }
inline double spacing_of(Case const& c) { return rate_of(c) * 1e6 / 1024.0; }
inline double carrier_of(Case const& c) { return (c.bins + c.fraction) * spacing_of(c); }

// The centre subcarrier relative to the capture centre: the transmitter puts
// it one of its own spacings above the channel, and a slow clock narrows
// its spacings by the clock offset.
inline double true_centre_hz(Case const& c) {
  return c.channel_hz + carrier_of(c) + spacing_of(c) / (1.0 + c.ppm * 1e-6);
}

inline tx::Config config_of(Case const& c) {
  tx::Config config;
  config.mode = c.mode;
  config.content = tx::Config::Content::random;
  config.kind_phase = c.kind_phase;
  config.centre_pilot = c.centre_pilot;
  config.seed = 11 + static_cast<uint64_t>(c.mode) * 7 + static_cast<uint64_t>(c.kind_phase);
  return config;
}

inline tx::Impairments impairments_of(Case const& c) {
  tx::Impairments imp;
  imp.seed = 5 + static_cast<uint64_t>(c.bins + 10);
  imp.snr_db = c.snr_db;
  imp.carrier_hz = carrier_of(c);
  imp.clock_ppm = c.ppm;
  return imp;
}

inline testing::Message describe(Case const& c) {
  return testing::Message() << tx::kModes[c.mode].name << ", channel " << c.channel_hz << " Hz, "
                            << c.bins + c.fraction << " bins, " << c.snr_db << " dB, " << c.ppm << " ppm"
                            << (c.centre_pilot ? ", centre pilot" : "");
}

// Plays a case through push at 40 MS/s until 2,000 symbols after the lock:
// the front end must lock at its first attempt, keep the lock, and end with
// the carrier within 1 % of a spacing and the clock within 3 ppm.
inline void expect_follows_carrier_and_clock(Case const& c) {
  SCOPED_TRACE(describe(c));
  constexpr size_t kBlock = 65'536;
  std::vector<int16_t> iq(2 * kBlock);
  tx::Capture capture(config_of(c), c.channel_hz, impairments_of(c));
  FrontEnd fe(c.channel_hz, 8, 1, band_of(c));
  // Acquisition needs 201 symbols, then 2,000 tracked ones, with room for
  // the slower clock.
  const uint64_t limit = static_cast<uint64_t>((212'256.0 + 2'010 * 1056.0) * 40.0 / rate_of(c) * 1.001);
  uint64_t pushed = 0;
  while (pushed < limit && !(fe.locked && fe.symbols >= 2'000)) {
    capture.render_int16(kBlock, iq.data(), nullptr);
    fe.push(iq.data(), kBlock, {});
    pushed += kBlock;
  }
  ASSERT_TRUE(fe.locked);
  ASSERT_GE(fe.symbols, 2'000u);
  // Never searched past the first attempt, never lost the lock since.
  EXPECT_EQ(fe.search_pos, 0u);
  EXPECT_EQ(fe.window_moves, 0u);
  const FrontEnd::Status st = fe.status();
  EXPECT_NEAR(st.carrier_hz, true_centre_hz(c), 0.01 * spacing_of(c));
  EXPECT_NEAR(st.clock_ppm, c.ppm, 3.0);
}

}  // namespace hdz::test
