// The RTL8822C DAC calibration: the offset measurement on scripted
// samples, the calibration of both paths on the emulated chip's offset
// model with its faults, and the chip state after a run, a retried one
// included.

#include "tests/driver/jaguar3/halrf_8822c_rig.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace j3test {
namespace {

constexpr const char* kComplete = "Jaguar3: DACK (DAC calibration) complete";

// The calibration on a register file whose 0x2DBC reads come from a
// script; the last word repeats once the script runs out.
struct Scripted {
  testing_driver::LogCapture log;
  std::shared_ptr<test::MemTransport> t = std::make_shared<test::MemTransport>();
  quarnell::DeviceConfig config;
  RtlAdapter adapter{t, log.logger, config};
  Cal cal{adapter, log.logger};
  std::vector<uint32_t> words;
  size_t next = 0;
  size_t lines_before = 0;

  Scripted() {
    t->on_read = [this](uint16_t a, int) -> std::optional<uint32_t> {
      if (a != 0x2DBC || words.empty()) return std::nullopt;
      return words[std::min(next++, words.size() - 1)];
    };
  }
  static uint32_t word(uint32_t first, uint32_t second) { return (first & 0x3FF) << 12 | (second & 0x3FF); }
  // Runs one measurement; answers both results and the reads it took.
  std::tuple<uint32_t, uint32_t, size_t> measure() {
    next = 0;
    lines_before = log.messages().size();
    uint32_t a = 0, b = 0;
    cal.dack_mode(a, b);
    return {a, b, next};
  }
  // Lines logged by the last measurement.
  std::vector<std::string> lines() {
    auto all = log.messages();
    return {all.begin() + long(lines_before), all.end()};
  }
};

TEST(Halrf8822cDack, OffsetMeasurementOnScriptedSamples) {
  struct Row {
    const char* what;
    std::vector<uint32_t> first;  // first-field samples in read order; the second field reads 0
    uint32_t mean;
    size_t reads;
  };
  auto repeat = [](uint32_t v, size_t n) { return std::vector<uint32_t>(n, v); };
  auto join = [](std::vector<uint32_t> a, std::vector<uint32_t> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Across zero: 1022, 1023, 0, 1, 2 over and over: a spread of 4.
  std::vector<uint32_t> across;
  for (int i = 0; i < 100; ++i) across.push_back(uint32_t((1022 + i % 5) % 1024));
  // Fifty 0 and fifty 6 alternating, for ever: the spread stays 6.
  std::vector<uint32_t> spread6;
  for (int i = 0; i < 400; ++i) spread6.push_back(i % 2 ? 6 : 0);
  // 99 zeros and a 6, then re-reads: nineteen pairs of 512 (never settled,
  // brought in by the spread check) and then (512, 0) pairs that keep their
  // number at 20 while the 6 goes: positions 10-19 of the sorted 100 hold
  // 512, which counts as -512.
  std::vector<uint32_t> minus512 = join(repeat(0, 99), {6});
  for (int i = 0; i < 19; ++i) minus512 = join(minus512, {512, 512});
  for (int i = 0; i < 81; ++i) minus512 = join(minus512, {512, 0});
  const Row rows[] = {
      {"all 37", repeat(37, 100), 37, 100},
      {"all 1020", repeat(1020, 100), 1020, 100},
      {"fifty 1 and fifty 1023", join(repeat(1, 50), repeat(1023, 50)), 0, 100},
      {"1022 to 2 across zero: spread 4, taken", across, 0, 100},
      {"unsettled samples are read over", join(repeat(101, 7), repeat(5, 100)), 5, 107},
      {"a spread of 6 for good: 100 passes of two reads, then the mean", spread6, 3, 300},
      {"512 counts negative", minus512, 960, 300},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    Scripted s;
    for (uint32_t v : row.first) s.words.push_back(Scripted::word(v, 0));
    const auto [first, second, reads] = s.measure();
    EXPECT_EQ(first, row.mean);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(reads, row.reads);
    EXPECT_TRUE(s.lines().empty());
  }
  // Never settling: the loop gives up at 10,000 reads and says so; the
  // spread check then fills the list with its re-reads (one a pass) and
  // stops on the 99th.
  Scripted s;
  s.words = {Scripted::word(200, 0)};
  const auto [first, second, reads] = s.measure();
  EXPECT_EQ(reads, 10000u + 2 * 99);
  EXPECT_EQ(first, 200u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(s.lines(), std::vector<std::string>{"Jaguar3: DACK sample loop timed out (0/100 settled)"});
}

// Counts of one calibration of the emulated chip.
struct Passes {
  size_t adck[2] = {0, 0};
  size_t dack[2] = {0, 0};
};
Passes passes(CalRig const& r) {
  Passes p;
  for (auto const& a : r.trace()) {
    if (a.op != 'w') continue;
    if (a.addr == 0x1C3C && a.value == 0x88003) ++p.adck[0];
    if (a.addr == 0x1C3C && a.value == 0xA8003) ++p.adck[1];
    if (a.addr == 0x18B8 && a.value == 0x60000000) ++p.dack[0];
    if (a.addr == 0x41B8 && a.value == 0x60000000) ++p.dack[1];
  }
  // The start register sees 0x60000000 twice a pass.
  p.dack[0] /= 2;
  p.dack[1] /= 2;
  return p;
}

TEST(Halrf8822cDack, OffsetsOfBothPathsAreCancelled) {
  struct Row {
    const char* what;
    std::array<std::array<int, 2>, 2> adc, dac;
    uint32_t adck_word_a, adck_word_b;
    std::array<std::array<uint32_t, 2>, 2> codes;
  };
  const Row rows[] = {
      {"zero offsets", {}, {}, 0, 0, {{{128, 128}, {128, 128}}}},
      {"offsets of both kinds",
       {{{37, -21}, {-5, 60}}},
       {{{10, -10}, {0, 4}}},
       0x000057DB,  // (1024 - 37) | 21 << 10
       0x000F1005,  // 5 | (1024 - 60) << 10
       {{{103, 152}, {128, 118}}}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    CalRig r;
    auto k = r.chip->knobs();
    for (size_t p = 0; p < 2; ++p)
      for (size_t f = 0; f < 2; ++f) {
        k.adc_offset[p][f] = (row.adc[p][f] + 1024) % 1024;
        k.dac_offset[p][f] = row.dac[p][f];
      }
    r.chip->set_knobs(k);
    r.seed();
    const auto before = r.snapshot();
    r.mark();
    r.cal.dac_calibrate();

    EXPECT_EQ(r.lines(), std::vector<std::string>{kComplete});
    const Passes p = passes(r);
    for (int path = 0; path < 2; ++path) {
      EXPECT_EQ(p.adck[path], 1u) << path;
      EXPECT_EQ(p.dack[path], 1u) << path;
    }
    // The ADCK word is the first thing written to the compensation
    // register; a field measured as 0 gets 0, not 1024.
    EXPECT_EQ(r.writes_to(0x1868).front().second.value, row.adck_word_a);
    EXPECT_EQ(r.writes_to(0x4168).front().second.value, row.adck_word_b);
    // The codes as programmed: low nibble in bits 28-31 of the second
    // (fifth) word, high nibble in bits 0-3 of the third (sixth); the
    // result registers show them, so each poll matched at its first read.
    const uint16_t words[2][4] = {{0x18BC, 0x18C0, 0x18D8, 0x18DC}, {0x41BC, 0x41C0, 0x41D8, 0x41DC}};
    const uint16_t results[2][2] = {{0x2824, 0x2850}, {0x4524, 0x4550}};
    for (int path = 0; path < 2; ++path) {
      for (int f = 0; f < 2; ++f) {
        const uint32_t code = row.codes[size_t(path)][size_t(f)];
        EXPECT_EQ(r.reg(words[path][2 * f]) >> 28, code & 0xF) << path << f;
        EXPECT_EQ(r.reg(words[path][2 * f + 1]) & 0xF, code >> 4) << path << f;
        EXPECT_EQ(r.reg(results[path][f]) >> 19, code) << path << f;
        EXPECT_EQ(r.at('r', results[path][f]).size(), 1u) << path << f;
      }
    }
    EXPECT_EQ(r.reg(0x1868), 0u);
    EXPECT_EQ(r.reg(0x4168), 0u);
    r.expect_dack_restored(before);
    EXPECT_EQ(r.reg(0x1B00), 0x0Au);
    EXPECT_EQ(r.reg(0x1BCC, 1), 0u);
    EXPECT_EQ(r.clock.sleeps(), r.noting->flushes.size());
  }
}

TEST(Halrf8822cDack, CodeFormula) {
  // y is the DAC offset the measurement finds with the codes at 128.
  struct Row {
    int y;
    uint32_t code;
  };
  for (Row const row : {Row{0, 128}, Row{10, 103}, Row{-10, 152}, Row{1, 125}, Row{-1, 130}}) {
    SCOPED_TRACE(row.y);
    EXPECT_EQ(Cal::dack_code(uint32_t(row.y + 1024) % 1024), row.code);
    // And on the chip: the code programmed cancels the offset.
    CalRig r;
    auto k = r.chip->knobs();
    k.dac_offset[0][0] = row.y;
    r.chip->set_knobs(k);
    r.cal.dac_calibrate();
    EXPECT_EQ(r.reg(0x2824) >> 19, row.code);
  }
}

TEST(Halrf8822cDack, ACompensationThatIsNotAppliedEndsAfterTenPasses) {
  sim::chip::Options o;
  o.faults.j3.adc_comp_ignored[0] = true;
  CalRig r(o);
  auto k = r.chip->knobs();
  k.adc_offset[0] = {37, 1003};
  r.chip->set_knobs(k);
  r.seed();
  const auto before = r.snapshot();
  r.mark();
  r.cal.dac_calibrate();
  EXPECT_EQ(r.lines(), std::vector<std::string>{kComplete});
  const Passes p = passes(r);
  EXPECT_EQ(p.adck[0], 10u);
  EXPECT_EQ(p.adck[1], 1u);
  EXPECT_EQ(p.dack[0], 10u) << "the DACK goes on, and cannot verify either";
  EXPECT_EQ(p.dack[1], 1u);
  r.expect_dack_restored(before);
}

// A read failing for good somewhere in a run, the HAL's retry after it,
// and the chip as the retry must leave it.
TEST(Halrf8822cDack, ARetryAfterAFailedReadRestoresWhatTheFailedRunChanged) {
  uint64_t reads = 0;
  {
    CalRig r;
    r.seed();
    r.mark();
    r.cal.dac_calibrate();
    reads = r.count('r');
  }
  ASSERT_GT(reads, 500u);
  for (uint64_t n = 1; n <= reads; n += 29) {
    SCOPED_TRACE(n);
    CalRig r;
    r.seed();
    const auto before = r.snapshot();
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.from = n;
    f.count = 1;
    f.result = -1;
    r.chip->add_fault(f);
    r.mark();
    EXPECT_THROW(r.cal.dac_calibrate(), std::exception);
    r.cal.dac_calibrate();
    EXPECT_EQ(r.lines(), std::vector<std::string>{kComplete});
    r.expect_dack_restored(before);
    if (testing::Test::HasFailure()) break;
  }
}


// A put-back that fails in its turn stays to be put back by the next call.
TEST(Halrf8822cDack, APutBackThatFailsIsPutBackByTheNextCall) {
  auto read_fault = [](uint64_t n) {
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.from = n;
    f.count = 1;
    f.result = -1;
    return f;
  };
  // The put-back's only reads are those of its RF 0x8F writes: the first
  // and second read of the call.
  for (uint64_t k : {1, 2, 3}) {
    SCOPED_TRACE(k);
    CalRig r;
    r.seed();
    const auto before = r.snapshot();
    r.chip->add_fault(read_fault(300));
    EXPECT_THROW(r.cal.dac_calibrate(), std::exception);
    r.chip->add_fault(read_fault(k));
    EXPECT_THROW(r.cal.dac_calibrate(), std::exception);
    r.mark();
    r.cal.dac_calibrate();
    EXPECT_EQ(r.lines(), std::vector<std::string>{kComplete});
    r.expect_dack_restored(before);
  }
}

}  // namespace
}  // namespace j3test
