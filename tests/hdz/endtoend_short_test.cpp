// The HDZero receiver on the test transmitter: the short cases that
// also run under the sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "tests/hdz/tx_player.h"

namespace hdz {
namespace {

using namespace hdz::test;

TEST(EndToEnd, FlatChannelFramesAreExact) {
  Scenario sc = basic(0);
  // With repeated content a frame shown twice or in the wrong order could pass unnoticed.
  sc.config.content = tx::Config::Content::random;  // every frame its own bytes
  sc.seconds = 0.15;
  Player p(sc);
  p.play();
  auto s = p.fe.status();
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(s.mode, &k720p60);
  EXPECT_EQ(p.got.mismatched, 0u);
  expect_whole_run(p.got, k720p60, 4);
}

TEST(EndToEnd, ThreadedPathGivesTheSameFrames) {
  Scenario sc = impaired(0);
  sc.config.content = tx::Config::Content::random;
  sc.seconds = 0.15;
  // The reference run goes through Player, while below the same samples go through push_sync and
  // equalize by hand. The block size has to match in both, since it sets how much each call
  // receives.
  sc.block = 8192;  // one bank
  Player single(sc);
  single.play();

  tx::Capture capture(sc.config, sc.channel_hz, sc.imp);
  FrontEnd fe(sc.channel_hz, 8, 1, Band::wide);
  Resampler rs(sc.channel_hz, Band::wide);
  std::vector<int16_t> a(2 * sc.block);
  // 27 / 40 is the wide rate over the capture rate: 8192 samples give 5529, and two places are
  // spare.
  std::vector<std::complex<float>> ofdm(sc.block * 27 / 40 + 2);
  std::vector<std::vector<EqIn>> spent;
  std::vector<std::vector<uint8_t>> frames;
  auto cb = [&](uint8_t const* data, size_t bytes, Mode const&, int from, int) {
    EXPECT_EQ(from, 0);
    frames.emplace_back(data, data + bytes);
  };
  const uint64_t total = static_cast<uint64_t>(sc.seconds * 40e6);
  for (uint64_t done = 0; done < total; done += sc.block) {
    capture.render_int16(sc.block, a.data(), nullptr);
    size_t n = 0;
    for (size_t k = 0; k < sc.block; k += Resampler::kBlock) {
      // Each call writes behind the output of the previous one, so n is both the write position
      // and the total.
      n += rs.process(a.data() + 2 * k, std::min<size_t>(Resampler::kBlock, sc.block - k), ofdm.data() + n);
    }
    std::vector<EqIn> batch;
    if (!spent.empty()) {
      // Reuses a buffer that the equalizer has given back. clear() drops the records but keeps the
      // memory, so a steady run stops allocating.
      batch = std::move(spent.back());
      spent.pop_back();
      batch.clear();
    }
    fe.push_sync(ofdm.data(), n, batch);
    // The batch is moved in, so the equalizer owns it until it turns up in spent. It must not be
    // touched before then.
    fe.equalize(std::move(batch), cb, spent);
  }
  // An assertion, because the loop below indexes both lists by the same number.
  ASSERT_EQ(frames.size(), single.got.frames.size());
  for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k], single.got.frames[k].bytes) << k;
  auto s1 = single.fe.status(), s2 = fe.status();
  EXPECT_EQ(s1.locked, s2.locked);
  EXPECT_EQ(s1.frames, s2.frames);
  EXPECT_EQ(s1.dropped, s2.dropped);
  EXPECT_DOUBLE_EQ(s1.evm_db, s2.evm_db);
  EXPECT_EQ(s1.mode, s2.mode);
}

TEST(EndToEnd, BatchSizesDoNotChangeTheFrames) {
  Scenario sc = basic(0);
  sc.config.content = tx::Config::Content::random;
  tx::Capture capture(sc.config, sc.channel_hz, sc.imp);
  FrontEnd source(sc.channel_hz, 8, 1, Band::wide);
  Resampler rs(sc.channel_hz, Band::wide);
  const size_t n = 4'000'000;  // 0.1 s
  std::vector<int16_t> a(2 * n);
  capture.render_int16(n, a.data(), nullptr);
  std::vector<std::complex<float>> ofdm(n * 27 / 40 + 2);
  size_t got = 0;
  for (size_t k = 0; k < n; k += Resampler::kBlock) {
    got += rs.process(a.data() + 2 * k, std::min<size_t>(Resampler::kBlock, n - k), ofdm.data() + got);
  }
  std::vector<EqIn> records;
  source.push_sync(ofdm.data(), got, records);
  // Makes sure that the largest batch size below, 300, still splits the run into several calls.
  ASSERT_GT(records.size(), 2000u);

  auto frames_with = [&](size_t batch) {
    // The equalizer side only reads the records: a second object stands in
    // for the equalizer thread.
    FrontEnd eq(sc.channel_hz, 8, 1, Band::wide);
    std::vector<std::vector<uint8_t>> frames;
    auto cb = [&](uint8_t const* data, size_t bytes, Mode const&, int, int) { frames.emplace_back(data, data + bytes); };
    std::vector<std::vector<EqIn>> spent;
    // The records are copied into each batch, so wiping a spent one leaves the source intact for
    // the next batch size.
    for (size_t k = 0; k < records.size(); k += batch) {
      std::vector<EqIn> b(records.begin() + static_cast<std::ptrdiff_t>(k),
                          records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), k + batch)));
      const size_t before = spent.size();
      eq.equalize(std::move(b), cb, spent);
      // Whatever is spent is no longer referred to: wipe it.
      for (size_t i = before; i < spent.size(); ++i) std::fill(spent[i].begin(), spent[i].end(), EqIn{});
    }
    return frames;
  };
  const auto whole = frames_with(records.size());
  // Without this, empty frame lists would compare equal and the test would prove nothing.
  EXPECT_GE(whole.size(), 3u);
  for (size_t batch : {1u, 7u, 300u}) EXPECT_EQ(frames_with(batch), whole) << batch;
}

TEST(EndToEnd, TransmittersLinkInBothPolarities) {
  for (double sign : {1.0, -1.0}) {
    tx::Link::Config config;
    config.status_code = 0x99;
    tx::Link link(config);
    tx::OsdRow row;
    row.kind = 3;
    row.row = 7;
    // The glyph numbers run from 1 to 52 x 9 + 1 = 469. From column 29 on they exceed 255, so the
    // ninth bits are tested as well.
    for (int j = 0; j < 53; ++j) row.glyph.push_back(static_cast<uint16_t>(j * 9 + 1));
    DataLink rx;
    for (uint64_t n = 0; n < 4000; ++n) {
      // By now 4500 cells have gone out, more than four frames of 1024 bits, so the receiver has
      // had headers to sync on before the row is sent.
      if (n == 1500) link.send_osd(row);
      std::complex<double> c[3];
      link.cells(n, c);
      std::complex<float> f[3];
      // The sign flips both parts of a cell, which is the inversion that the receiver reports in
      // invert.
      for (int k = 0; k < 3; ++k) f[k] = std::complex<float>(sign * c[k]);
      rx.push(f);
    }
    EXPECT_EQ(rx.synced, 1);
    EXPECT_EQ(rx.invert, sign < 0 ? 1 : 0);
    EXPECT_EQ(rx.osd.bad, 0u);
    EXPECT_GE(rx.osd.packets, 8u);
    EXPECT_EQ(told_mode(rx.osd, Band::wide), &k720p60);
    // Compares with the transmitter's own grid, so the row must survive packing, coding and
    // decoding unchanged.
    for (int j = 0; j < 53; ++j) EXPECT_EQ(rx.osd.glyph[7][j], link.osd().glyph[7][j]);
    EXPECT_EQ(rx.osd.cols, 53);
  }
}

}  // namespace
}  // namespace hdz
