// The front end on the HDZero test transmitter: acquisition, carrier and
// clock tracking and the symbol records, on captures made by an independent
// implementation of the downlink rather than by the receiver's own tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "hdz/blocks.h"
#include "hdz/frontend.h"
#include "tests/hdz/tx_frontend_cases.h"

namespace hdz {
namespace {

using namespace test;
using cf = std::complex<float>;

TEST(TxFrontEnd, FollowsCarrierAndClockOverTwoThousandSymbols) {
  // One case of each band, at 15 dB and either clock offset; the long
  // program plays the whole table.
  for (int k : {1, 3}) expect_follows_carrier_and_clock(kCases[k]);
}

// The capture of a case resampled as the watch does it, far enough for
// `symbols` tracked symbols after the first acquisition span.
std::vector<cf> resampled(Case const& c, tx::Capture& capture, size_t symbols) {
  constexpr size_t kBank = 8'192;
  const size_t want = 212'256 + symbols * 1056 + 2 * 1056;
  Resampler rs(c.channel_hz, band_of(c));
  std::vector<int16_t> iq(2 * kBank);
  std::vector<cf> x;
  std::vector<cf> piece(kBank * 27 / 40 + 2);
  while (x.size() < want) {
    capture.render_int16(kBank, iq.data(), nullptr);
    const size_t n = rs.process(iq.data(), kBank, piece.data());
    x.insert(x.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return x;
}

// The resampler's filter is symmetric over 24 input samples: what enters
// it at 40 MS/s leaves (24 L - 1) / (2 L) input samples later.
double resampler_delay_ofdm(int rate) { return (24.0 * rate - 1.0) / (2.0 * rate) * rate / 40.0; }

TEST(TxFrontEnd, LocksAtOnceAndRecordsFollowTheTransmittersSymbols) {
  constexpr size_t kTracked = 400;
  for (Case const& c : kCases) {
    SCOPED_TRACE(describe(c));
    tx::Config config = config_of(c);
    config.keep_symbols = 8'192;
    tx::Capture capture(config, c.channel_hz, impairments_of(c));
    const std::vector<cf> x = resampled(c, capture, kTracked);
    FrontEnd fe(c.channel_hz, 8, 1, band_of(c));
    std::vector<EqIn> out;

    // One sample short of the acquisition span: no attempt yet.
    fe.push_sync(x.data(), FrontEnd::kAcquireSpan - 1, out);
    ASSERT_FALSE(fe.locked);
    ASSERT_TRUE(out.empty());
    // The last sample of the span goes in by hand and the attempt is made
    // alone, so that the carrier estimate is read before tracking refines
    // it; the lock event goes to the records as push_sync would send it.
    fe.ring_a[FrontEnd::kAcquireSpan - 1] = x[FrontEnd::kAcquireSpan - 1];
    fe.written = FrontEnd::kAcquireSpan;
    fe.eq_out = &out;
    const bool locked = fe.acquire();
    fe.eq_out = nullptr;
    ASSERT_TRUE(locked);
    EXPECT_EQ(fe.search_pos, 0u);
    EXPECT_NEAR(fe.cfo_hz, true_centre_hz(c) - c.channel_hz - spacing_of(c), 0.1 * spacing_of(c));
    const double lock_pos = fe.symbol_pos;

    fe.push_sync(x.data() + FrontEnd::kAcquireSpan, x.size() - FrontEnd::kAcquireSpan, out);
    ASSERT_TRUE(fe.locked);
    ASSERT_GE(out.size(), kTracked + 1);

    // The transmitter's symbol that the lock took as symbol 0.
    const int rate = rate_of(c);
    const double period = 1056.0 * (1.0 + c.ppm * 1e-6);
    const double sent_pos = lock_pos - resampler_delay_ofdm(rate);
    const uint64_t first = static_cast<uint64_t>(std::max(0.0, std::round(sent_pos / period)));
    // The search averages 200 symbols, over which a clock offset walks the
    // prefix by up to ten samples: the lock lands inside symbol `first`'s
    // prefix, not necessarily on its first sample.
    EXPECT_NEAR(capture.symbol_position(first) * rate / 40.0, sent_pos, 16.0);
    auto const& sent = capture.transmitter().symbols();
    ASSERT_FALSE(sent.empty());
    auto sent_kind = [&](uint64_t n) {
      EXPECT_GE(n, sent.front().symbol);
      tx::SymbolTruth const& t = sent.at(static_cast<size_t>(n - sent.front().symbol));
      EXPECT_EQ(t.symbol, n);
      return t.kind;
    };

    const double dc_bins = -true_centre_hz(c) / spacing_of(c);
    EXPECT_EQ(out[0].kind, EqIn::kLock);
    EXPECT_EQ(out[0].symbol, 0u);
    double worst_dc = 0.0;
    for (size_t r = 1; r < out.size(); ++r) {
      EqIn const& rec = out[r];
      ASSERT_EQ(rec.kind, EqIn::kSymbol) << r;
      ASSERT_EQ(rec.symbol, r - 1) << r;
      ASSERT_EQ(rec.antennas, 1) << r;
      float counted = 0.0f;
      for (int g = 0; g < 112; ++g) counted += rec.pilot_count[g];
      if (rec.symbol < 15) {
        ASSERT_EQ(rec.eq_kind, 0) << r;
        ASSERT_EQ(rec.dc_bins, 0.0f) << r;
        ASSERT_EQ(counted, 0.0f) << r;
        for (int g = 0; g < 112; ++g) {
          ASSERT_EQ(rec.pilot_re[g], 0.0f) << r;
          ASSERT_EQ(rec.pilot_im[g], 0.0f) << r;
        }
        continue;
      }
      // 28 scattered pilots for every symbol in the averaging window.
      ASSERT_EQ(counted, 28.0f * static_cast<float>(std::min<uint64_t>(rec.symbol + 1, 32))) << r;
      ASSERT_EQ(rec.eq_kind, sent_kind(first + rec.symbol - 15)) << r;
      worst_dc = std::max(worst_dc, std::abs(rec.dc_bins - dc_bins));
    }
    EXPECT_LE(worst_dc, 0.02);
  }
}

TEST(TxFrontEnd, AFilledCentreGapPassesThePrefixTestAndFailsTheGapTest) {
  for (int mode : {0, 5}) {
    for (bool filled : {false, true}) {
      SCOPED_TRACE(testing::Message() << tx::kModes[mode].name << (filled ? ", gap filled" : ", gap empty"));
      const Case c{mode, 2.0e6, 2, 0.37, 30, 0, 0};
      tx::Config config = config_of(c);
      config.fill_gap = filled;
      tx::Capture capture(config, c.channel_hz, impairments_of(c));
      // Room for one attempt (212,256 OFDM samples) but not a second one.
      const size_t n =
          static_cast<size_t>((FrontEnd::kAcquireSpan + 50'000) * 40 / static_cast<uint64_t>(rate_of(c)));
      std::vector<int16_t> iq(2 * n);
      capture.render_int16(n, iq.data(), nullptr);
      FrontEnd fe(c.channel_hz, 8, 1, band_of(c));
      fe.push(iq.data(), n, {});
      ASSERT_LT(fe.written, FrontEnd::kAcquireSpan + FrontEnd::kSearchStep);
      int start = 0;
      std::complex<double> corr;
      EXPECT_TRUE(fe.cp_start(0, 200, start, corr));
      if (!filled) {
        // The same transmitter with its centre empty locks at this attempt.
        EXPECT_TRUE(fe.locked);
        EXPECT_EQ(fe.search_pos, 0u);
        continue;
      }
      EXPECT_FALSE(fe.locked);
      EXPECT_EQ(fe.search_pos, FrontEnd::kSearchStep);
      // Wherever the attempt's spectrum put the centre, it is as full as
      // the band around it.
      double band_mean = 0.0, centre_mean = 0.0;
      fe.integer_offset(&band_mean, &centre_mean);
      EXPECT_GT(band_mean, 0.0);
      EXPECT_GE(centre_mean, 0.25 * band_mean);
    }
  }
}

TEST(TxFrontEnd, WithoutGatheringTheCellsFramesAndStatusStayTheSame) {
  // A scan's try reads only the status: leaving the pictures ungathered
  // must not change a frame count, a drop or the error.
  Case const& c = kCases[0];
  tx::Capture capture(config_of(c), c.channel_hz, impairments_of(c));
  constexpr size_t kSamples = 4'000'000;  // 100 ms: several whole frames
  std::vector<int16_t> iq(2 * kSamples);
  capture.render_int16(kSamples, iq.data(), nullptr);
  struct Delivery {
    size_t bytes;
    int from, to;
    bool operator==(Delivery const&) const = default;
  };
  std::vector<Delivery> got[2];
  FrontEnd::Status status[2];
  for (int gather = 0; gather < 2; ++gather) {
    FrontEnd fe(c.channel_hz, 8, 1, band_of(c));
    fe.gather_cells = gather != 0;
    const FrontEnd::Callback keep = [&](uint8_t const*, size_t bytes, Mode const&, int from, int to) {
      got[gather].push_back({bytes, from, to});
    };
    fe.push(iq.data(), kSamples, keep);
    status[gather] = fe.status();
  }
  ASSERT_TRUE(status[1].locked);
  ASSERT_GT(status[1].frames, 0u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(status[0].locked, status[1].locked);
  EXPECT_EQ(status[0].frames, status[1].frames);
  EXPECT_EQ(status[0].dropped, status[1].dropped);
  EXPECT_EQ(status[0].held, status[1].held);
  EXPECT_EQ(status[0].evm_db, status[1].evm_db);
  EXPECT_EQ(status[0].mode, status[1].mode);
}

}  // namespace
}  // namespace hdz
