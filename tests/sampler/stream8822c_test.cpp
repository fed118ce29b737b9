// The RTL8822C stream on an adopted emulated RTL8822C whose bulk-IN
// endpoint sends the packets a test makes: bank assembly, the chip memory
// the start sequence leaves, the faults that end a run, and the loader.

#include "sampler/cpu8822c.h"
#include "sampler/chip_images.h"
#include "sampler/bank_assembler.h"
#include "sampler/stream8822c.h"
#include "tests/receiver/stderr_capture.h"
#include "tests/sampler/sampler_fixture.h"
#include "tests/sampler/stream8822c_script.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

namespace wsdr::test {
namespace {

// Scripts the packets an emulated chip sends and checks what the stream makes of them. Whole runs
// go through open_c() and run(): the packets are tied to the next start of the image, the stream
// runs with a callback that copies each bank, and the result comes back with the banks and the
// captured stderr. The pattern and stale tests instead feed an Assembler8822c directly, because
// they need exact control of what a ring held. The last test runs the stream on a thread of its
// own while the test thread moves the manual clock.
StreamCfg cfg8822c(int rate_sel = 1, int guard_us = 4) {
  StreamCfg c;
  c.ring.rate_sel = rate_sel;
  c.ring.igi = 64;
  c.ring.set_838 = true;
  c.ring.bb_8fc = 0x880;
  c.ring.clear_808_b28 = true;
  c.ring.mac_setup = true;
  c.transfers = 8;
  c.guard_us = guard_us;
  return c;
}

class Stream8822cTest : public SamplerTest {
 protected:
  // `bytes` holds copies of the banks, so they can be compared after the run has ended.
  struct Run {
    StreamResult r;
    std::vector<BankInfo> banks;
    std::vector<std::vector<uint8_t>> bytes;
    std::string lines;
  };

  void open_c() {
    // No receive-path gate: the scripted packets leave as the host takes them.
    open(4, nlohmann::json{{"model", "rtl8822c"}, {"strict", false}}, false);
    session->reg().set_cap(4);
  }
  // Looks the chip up by the id of the latest open, so it follows when a test opens one adapter
  // after another.
  sim::chip::Rtl8822b* c() { return bus.chip_as<sim::chip::Rtl8822b>(id); }

  // With stop_after 0 the callback never asks for an end, so a good script runs out and the run
  // ends on its packet time-out.
  Run run(StreamCfg cfg, std::vector<Packet> const& packets, size_t stop_after = 0) {
    // Must come before the run: the packets belong to the start after those already counted, which
    // is the one run() is about to cause.
    c()->script_in(c()->stream().image_starts + 1, packets);
    Run o;
    Stream8822c stream(*session, cfg);
    zk::test::StderrCapture err;
    stream.run(
        [&](uint8_t const* b, BankInfo const& info) {
          o.banks.push_back(info);
          o.bytes.emplace_back(b, b + 65536);
          // Checked after the bank was stored: with stop_after 3 the third bank makes 3 < 3 false,
          // and exactly three banks are kept.
          return stop_after == 0 || o.banks.size() < stop_after;
        },
        nullptr, o.r);
    o.lines = err.text();
    return o;
  }
};

TEST_F(Stream8822cTest, BanksAssembleFromFivePartsAndATrailer) {
  open_c();
  std::vector<Packet> packets;
  for (uint32_t s = 0; s < 3; ++s) {
    for (Packet& p : bank(s)) packets.push_back(p);
  }
  log();
  const Run o = run(cfg8822c(), packets, 3);
  EXPECT_EQ(o.r.error, "");
  ASSERT_EQ(o.banks.size(), 3u);
  for (uint32_t s = 0; s < 3; ++s) {
    EXPECT_EQ(o.banks[s].seq, s);
    // Banks alternate between two rings, even numbers in ring 0 and odd ones in ring 1.
    EXPECT_EQ(o.banks[s].ring, s & 1);
    EXPECT_EQ(o.banks[s].igi, 64);
    // The trailer counts in fifths of a microsecond: bank() puts the start 20 and the end 40 after
    // due, so 20 / 5 = 4.0 and 40 / 5 = 8.0.
    EXPECT_DOUBLE_EQ(o.banks[s].start_us, 4.0);
    EXPECT_DOUBLE_EQ(o.banks[s].end_us, 8.0);
    int wrong = 0;
    for (int i = 0; i < 65536; ++i) {
      // Four 24-byte descriptor windows are left out. The fifth, at 24576, is not, so those bytes
      // have to arrive as sent.
      const bool window = (i >= 104 && i < 128) || (i >= 12328 && i < 12352) || (i >= 38224 && i < 38248) ||
                          (i >= 51872 && i < 51896);
      if (!window && o.bytes[s][size_t(i)] != byte_at(s, i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << s;
  }
  // The sampler's own transfers: none above 4 bytes, and no ready poll
  // once the CPU runs.
  bool cpu_running = false;
  for (Ctl const& x : controls()) {
    EXPECT_LE(x.len, 4u) << text(x);
    // A write to 0x0003 with bit 2 set marks the CPU start. The flag stays set, so a read of
    // 0x07C0 anywhere later in the log fails the test.
    if (x.write && x.addr == 0x0003 && (x.value & 0x04) != 0) cpu_running = true;
    EXPECT_FALSE(cpu_running && !x.write && x.addr == 0x07C0) << "no ready poll";
  }
  // Without this the check above would pass even if no start had been seen.
  EXPECT_TRUE(cpu_running);
}

TEST_F(Stream8822cTest, TheStartSequenceLeavesTheConfigBlockAndTheDescriptorTable) {
  open_c();
  const Run o = run(cfg8822c(4, 20), bank(0), 1);
  ASSERT_EQ(o.r.error, "");
  Cpu8822c cpu(reg());
  uint32_t config[9];
  cpu.dmem_read(0x8000, config, sizeof config);
  EXPECT_EQ(config[5], 1u) << "live";
  // With rate_sel 4 this is 512 << 4 = 8192, the bank period in fifths of a microsecond; the next
  // word is the guard in the same unit, 20 us * 5 = 100. Together they give the limit of 8192 -
  // 100 = 8092 that the fault cases probe.
  EXPECT_EQ(config[6], 512u << 4);
  EXPECT_EQ(config[7], 100u);
  EXPECT_EQ(config[8], 0u);
  uint32_t table[64];
  cpu.dmem_read(0x8100, table, sizeof table);
  // The low halves of the address words are ring offsets: 0x0068, 0x3028, 0x6000, 0x9550 and
  // 0xCAA0 are 104, 12328, 24576, 38224 and 51872, the values of kWindows. A change to the bank's
  // layout has to be made in both places.
  const std::vector<uint32_t> ring0 = {0xB87A0000, 0xB87A6000, 0xB87A0068, 0x02010068, 0x80002FC0, 0xB87A3028,
                                       0x02013028, 0x80002FC0, 0xB87A6000, 0x01016000, 0x80003550, 0xB87A9550,
                                       0x01019550, 0x80003550, 0xB87ACAA0, 0x0101CAA0, 0x80003548};
  const std::vector<uint32_t> ring1 = {0xB87B0000, 0xB87B6000, 0xB87B0068, 0x01010068, 0x80002FC0, 0xB87B3028,
                                       0x01013028, 0x80002FC0, 0xB87B6000, 0x00016000, 0x80003550, 0xB87B9550,
                                       0x00019550, 0x80003550, 0xB87BCAA0, 0x0001CAA0, 0x80003548};
  // Each ring has 32 words, of which 17 are used; the rest must be zero, so leftovers in chip
  // memory would show.
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(table[i], i < ring0.size() ? ring0[i] : 0u) << "ring 0 word " << i;
    EXPECT_EQ(table[32 + i], i < ring1.size() ? ring1[i] : 0u) << "ring 1 word " << i;
  }
}

TEST_F(Stream8822cTest, FaultsEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    // A function, so each case builds its own packets and can damage them freely.
    std::function<std::vector<Packet>()> packets;
    StreamCfg cfg;
    uint64_t banks;
    std::string error;
    uint32_t strays;
  };
  StreamCfg gapped = cfg8822c(4, 20);
  gapped.gapped = true;
  // The two deadline cases sit on either side of the limit: an end 8092 fifths after due is on
  // time, 8093 is late and reads 8093 / 5 = 1618.6 us. Cases expecting one bank end with a
  // time-out for bank 1 because their script holds no more packets, so that text means bank 0 was
  // accepted.
  const Case cases[] = {
      {"trailer seq", [&] { return bank(1); }, cfg8822c(), 0, "trailer seq 1 != 0", 0},
      {"on time at the guard", [&] { return bank(0, 8092); }, cfg8822c(4, 20), 1, "no packet within timeout (bank 1 part 0)", 0},
      {"late past the guard", [&] { return bank(0, 8093); }, cfg8822c(4, 20), 0,
       "deadline: bank 0 ended 1618.600000 us after due", 0},
      {"gapped has no deadline", [&] { return bank(0, 8093); }, gapped, 1, "no packet within timeout (bank 1 part 0)", 0},
      {"a stray between parts",
       [&] {
         std::vector<Packet> b = bank(0);
         // Goes in after parts 0 and 1, so the assembler is waiting for part 2 when it comes. The
         // bank must still complete: a stray is counted and printed, and the expected part stays
         // the same.
         b.insert(b.begin() + 2, Packet(300, 0));
         return b;
       },
       cfg8822c(), 1, "no packet within timeout (bank 1 part 0)", 1},
      {"bad length",
       [&] {
         std::vector<Packet> b = bank(0);
         // Part 1 is 24 + 12224 = 12248 bytes and becomes 12244, while its descriptor still
         // announces 0x2FC0 = 12224. The disagreement ends the run.
         b[1].resize(b[1].size() - 4);
         return b;
       },
       cfg8822c(), 0, "framing: bank 0 part 1 len 12244 desc c0.2f.00.80.00.00.00.00.00.00.00.10", 0},
      {"nothing comes", [&] { return std::vector<Packet>{}; }, cfg8822c(), 0, "no packet within timeout (bank 0 part 0)",
       0},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.name);
    open_c();
    const Run o = run(k.cfg, k.packets());
    EXPECT_EQ(o.r.error, k.error);
    EXPECT_EQ(o.r.banks, k.banks);
    EXPECT_EQ(o.r.strays, k.strays);
    EXPECT_EQ(o.r.drops + o.r.skipped, 0u);
    if (k.strays != 0) {
      // rfind from position 0 equal to 0 is a prefix test: the line has to come first, and the
      // rest of its byte dump is left open.
      EXPECT_EQ(o.lines.rfind("stream: stray bank 0 part 2 len 300: 00 00", 0), 0u) << o.lines;
    }
    EXPECT_EQ(c()->firmware().program, sim::chip::Program::none) << "the CPU halted";
    // Gives up this case's adapter before the next case adds and adopts another.
    session.reset();
  }
}

TEST_F(Stream8822cTest, ABadStatusEndsTheRun) {
  open_c();
  sim::usb::Fault f;
  f.op = sim::usb::Op::bulk_in;
  // Counted from 1, so part 0 still arrives well and the fault meets a bank in progress. Status 1
  // is libusb's LIBUSB_TRANSFER_ERROR.
  f.from = 2;  // part 1
  f.status = 1;
  bus.add_fault(id, f);
  const Run o = run(cfg8822c(), bank(0));
  EXPECT_EQ(o.r.error, "bulk-IN status 1");
  EXPECT_EQ(c()->firmware().program, sim::chip::Program::none) << "the CPU halted";
}

TEST_F(Stream8822cTest, TheLoaderChecksSizeAndStub) {
  open_c();
  Cpu8822c cpu(reg());
  // One byte above the largest image accepted; 16324 below is the limit itself and has to load.
  std::vector<uint8_t> image(16325, 0x11);
  try {
    cpu.load(image.data(), image.size(), false);
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "custom image too large");
  }
  image.resize(16324);
  EXPECT_NO_THROW(cpu.load(image.data(), image.size(), true));

  uint8_t changed[60];
  std::memcpy(changed, kStub8822c, sizeof changed);
  // One flipped bit in the reference is enough: the image itself is unchanged but no longer agrees
  // with the stub it is checked against.
  changed[7] ^= 1;
  detail::set_stub_8822c_for_tests(changed);
  try {
    cpu.load(stream8822c_bin, stream8822c_bin_len, false);
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()), "8822C IMEM entry stub differs from the validated build; refusing to splice");
  }
  // Takes the changed stub away again, so that later loads in this process are not measured
  // against it.
  detail::set_stub_8822c_for_tests(nullptr);
  EXPECT_EQ(stream8822c_bin_len, 340u);
}

// The packets of bank seq whose ring held `ring`: each part's bytes, and
// the trailer's copy of bytes 0..127 and 24,576..24,599.
std::vector<Packet> packets_of(std::vector<uint8_t> const& ring, uint32_t seq) {
  // Starts from a regular bank to keep its descriptors, sequence number and times; just the
  // payload bytes are replaced by the ring's.
  std::vector<Packet> out = bank(seq);
  for (size_t p = 0; p < 5; ++p) {
    std::memcpy(out[p].data() + 24, ring.data() + Assembler8822c::kChunkOff[p], size_t(Assembler8822c::kChunkLen[p]));
  }
  // The trailer's payload starts at 24: 128 bytes from the ring's start fill 24..151, then 24
  // bytes from 24576 fill 152..175. The four words from 176 on are left as bank() wrote them.
  std::memcpy(out[5].data() + 24, ring.data(), 128);
  std::memcpy(out[5].data() + 152, ring.data() + 24576, 24);
  return out;
}

BankInfo feed_bank(Assembler8822c& a, std::vector<Packet> const& packets) {
  for (Packet const& x : packets) {
    // The info is copied before next_bank() moves the assembler on to the following bank. If no
    // packet completes a bank, the test fails and an empty BankInfo is returned.
    if (a.feed(0, x.data(), int(x.size())) == Assembler8822c::Fed::delivered) {
      BankInfo info = a.info();
      a.next_bank();
      return info;
    }
  }
  ADD_FAILURE() << "no bank";
  return {};
}

// Where a part's descriptor lands in the ring the image sends from: never
// compared with the test pattern, and where an earlier send shows through.
constexpr int kWindows[5] = {104, 12328, 24576, 38224, 51872};

TEST_F(Stream8822cTest, TestPatternIsComparedOutsideTheDescriptorWindows) {
  struct Case {
    const char* name;
    int at;  // the byte changed, -1 none
    bool bad;
  };
  // The positions sit on the edges of what is compared. Window 0 covers 104..127, so 103 and 128
  // count and 104 does not; the 8-byte end word starts at 65528, so 65527 is the last byte that
  // counts.
  const Case cases[] = {
      {"as written", -1, false},      {"first byte", 0, true},
      {"before window 0", 103, true}, {"after window 0", 128, true},
      {"in window 0", 104, false},    {"in window 1", 12328 + 23, false},
      {"in window 2", 24576, false},  {"in window 3", 38224 + 11, false},
      {"in window 4", 51872 + 23, false}, {"after window 4", 51896, true},
      {"last byte compared", 65527, true}, {"the end word", 65528, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    StreamResult r;
    Assembler8822c::Options opt;
    opt.test_pattern = true;
    // Matches bank(), whose due times lie 1024 apart.
    opt.period = 1024;
    Assembler8822c a(opt, r, nullptr);
    for (uint32_t seq = 0; seq < 2; ++seq) {
      // Sequence numbers 0 and 1 fall in rings 0 and 1, so both rings' patterns are tried, each
      // with the same byte changed.
      uint8_t const* want = test_pattern(int(seq));
      std::vector<uint8_t> ring(want, want + Assembler8822c::kBankBytes);
      // XOR with a non-zero value changes the byte whatever the pattern holds there.
      if (c.at >= 0) ring[size_t(c.at)] ^= 0x5A;
      const BankInfo info = feed_bank(a, packets_of(ring, seq));
      EXPECT_EQ(info.pattern_bad, c.bad) << "ring " << seq;
      // A changed byte is a pattern fault and not a sign of an old capture; the two verdicts stay
      // apart.
      EXPECT_FALSE(info.stale);
    }
    EXPECT_EQ(r.pattern_bad, c.bad ? 2u : 0u);
  }
}

TEST_F(Stream8822cTest, ARingSentAgainWithoutANewCaptureIsStale) {
  struct Case {
    const char* name;
    int window;     // the descriptor of this part left at its window, -1 none
    bool sentinel;  // the image's sentinel in the end word
    bool stale;
  };
  const Case cases[] = {
      {"fresh capture", -1, false, false}, {"part 0 descriptor", 0, false, true},
      {"part 1 descriptor", 1, false, true}, {"part 2 descriptor", 2, false, true},
      {"part 3 descriptor", 3, false, true}, {"part 4 descriptor", 4, false, true},
      {"sentinel", -1, true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    StreamResult r;
    Assembler8822c a(Assembler8822c::Options{}, r, nullptr);
    auto ring_for = [&](uint32_t seq) {
      std::vector<uint8_t> ring(size_t(Assembler8822c::kBankBytes));
      for (int i = 0; i < Assembler8822c::kBankBytes; ++i) ring[size_t(i)] = byte_at(seq, i);
      if (c.window >= 0) {
        const Packet d = with_descriptor(Assembler8822c::kChunkLen[size_t(c.window)]);
        // Twelve bytes are enough: with_descriptor() sets nothing beyond index 11 of its
        // descriptor.
        std::memcpy(ring.data() + kWindows[c.window], d.data(), 12);
      }
      if (c.sentinel) {
        // Written little-endian into the last 8 bytes of the ring, 65528..65535.
        for (int i = 0; i < 8; ++i) ring[size_t(65528 + i)] = uint8_t(kSentinel >> (8 * i));
      }
      return ring;
    };
    // Each ring's first send has nothing earlier to show through.
    EXPECT_FALSE(feed_bank(a, packets_of(ring_for(0), 0)).stale);
    // The mark is already in banks 0 and 1, but each is the first send of its ring and so must not
    // be called stale. Banks 2 and 3 are the second sends, where the same mark counts.
    EXPECT_FALSE(feed_bank(a, packets_of(ring_for(1), 1)).stale);
    EXPECT_EQ(feed_bank(a, packets_of(ring_for(2), 2)).stale, c.stale);
    EXPECT_EQ(feed_bank(a, packets_of(ring_for(3), 3)).stale, c.stale);
    EXPECT_EQ(r.stale, c.stale ? 2u : 0u);
    // Stale banks are flagged and still delivered, so all four are counted.
    EXPECT_EQ(r.banks, 4u);
  }
}

// The image needs the host's transfers posted and the endpoint quiet for
// 30 ms before its CPU starts; the start itself polls no ready flag.
TEST_F(Stream8822cTest, TransfersArePostedAndDrainedThirtyMillisecondsBeforeTheStart) {
  open_c();
  log();
  const Run o = run(cfg8822c(), bank(0), 1);
  ASSERT_EQ(o.r.error, "");
  double last_post = -1, cpu_start = -1;
  int posted = 0;
  for (sim::usb::Call const& x : bus.calls()) {
    // Submissions after the CPU start are left out, because transfers are posted again during the
    // run and would move last_post past the start.
    if (x.name == "libusb_submit_transfer" && x.endpoint == 0x84 && cpu_start < 0) {
      last_post = x.at_s;
      ++posted;
    }
    if (x.name == "libusb_control_transfer" && x.request_type == 0x40 && x.value == 0x0003 && !x.data.empty() &&
        (x.data[0] & 0x04) != 0 && cpu_start < 0) {
      // Set once: the condition on cpu_start keeps later writes to the register from moving it.
      cpu_start = x.at_s;
    }
  }
  // Both times begin at -1, so these catch an event that was never logged before the difference is
  // taken.
  ASSERT_GE(last_post, 0);
  ASSERT_GE(cpu_start, 0);
  // The number of transfers cfg8822c() asks for, each posted once before the start.
  EXPECT_EQ(posted, 8);
  EXPECT_NEAR(cpu_start - last_post, 0.030, 0.0005);
}

// Packets that never make a bank must not keep a stop from ending the run.
TEST_F(Stream8822cTest, EndlessStraysEndTheRunOnceStopIsSet) {
  open_c();
  bus.log_calls(2000);
  bus.clear_calls();
  // Shorter than a descriptor, every one a stray; more than the run could
  // take before the stop comes (if they ran out, the run would end on its
  // time-out with an error instead).
  c()->script_in(c()->stream().image_starts + 1, std::vector<Packet>(1'000'000, Packet(16, 0x33)));
  std::atomic<bool> stop{false}, done{false};
  StreamResult r;
  Stream8822c stream(*session, cfg8822c());
  zk::test::StderrCapture err;
  // The run blocks on the manual clock, so it needs its own thread while this one moves the time
  // on.
  std::thread t([&] {
    stream.run([](uint8_t const*, BankInfo const&) { return true; }, &stop, r);
    done = true;
  });
  // A completed bulk-IN transfer: the run is taking strays.
  auto straying = [&] {
    for (sim::usb::Call const& x : bus.calls()) {
      if (x.name == "callback" && x.endpoint == 0x84 && x.result == 0) return true;
    }
    return false;
  };
  // Real time, since the manual clock moves only through step() and could not bound a run that
  // hangs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The clock moves only while the run waits on it.
  auto step = [&] {
    if (clock.sleepers() > 0) {
      clock.advance(std::chrono::milliseconds(1));
    } else {
      std::this_thread::yield();
    }
  };
  while (!done && !straying() && std::chrono::steady_clock::now() < limit) step();
  // Set once a stray has been taken, or at the real-time limit, so the stop meets a run that is
  // busy and not one still starting.
  stop = true;
  while (!done && std::chrono::steady_clock::now() < limit) step();
  // Even a failed test keeps stepping until the run ends; joining without moving the clock could
  // wait forever.
  if (!done) {
    ADD_FAILURE() << "the run did not end";
    while (!done) step();  // the strays run out: the run ends on its time-out
  }
  // Joined before `r` is read, as the run's thread writes to it.
  t.join();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.banks, 0u);
  EXPECT_GE(r.strays, 1u);
  // Fewer than were scripted, which shows that the stop ended the run and not the end of the
  // supply.
  EXPECT_LT(r.strays, 1'000'000u);
  EXPECT_EQ(c()->firmware().program, sim::chip::Program::none) << "the CPU halted";
}

}  // namespace
}  // namespace wsdr::test
