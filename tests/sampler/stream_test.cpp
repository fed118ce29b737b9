// The bank stream on scripted packets: the emulated chip runs the start
// sequence as ever, and its image sends the test's frames through the bus's
// framing in place of its own banks.
#include "tests/sampler/stream_fixture.h"

#include <functional>

namespace wsdr::test {
namespace {

// The strays the chip's faults send: an empty packet, a 23-byte one, a
// 300-byte C2H packet and a 64-byte packet not marked C2H.
std::vector<uint8_t> stray(int len, bool c2h = true) {
  // Below 24 bytes there is no room for a descriptor, so the packet is 0x3C throughout. From 24
  // up, the descriptor holds the length without itself: 300 - 24 = 276 = 0x0114, which goes out as
  // 14 01.
  std::vector<uint8_t> b(size_t(len), 0x3C);
  if (len >= 24) {
    std::fill(b.begin(), b.begin() + 24, 0);
    b[0] = uint8_t(len - 24);
    b[1] = uint8_t((len - 24) >> 8);
    b[3] = 0x80;
    b[11] = c2h ? 0x10 : 0x00;
  }
  return b;
}

// n must not exceed the packet's size. Callers pass multiples of 1024, since such a head ends in
// no short USB packet and so runs on into the frame sent after it.
std::vector<uint8_t> head(std::vector<uint8_t> const& packet, size_t n) {
  return std::vector<uint8_t>(packet.begin(), packet.begin() + long(n));
}

// A short bank: its first `parts` parts, then its trailer.
void add_short(Script& s, uint32_t seq, int parts) {
  // The trailer is that of a whole bank, with sequence number and stamps on time, so the missing
  // parts are the one thing wrong with it. `parts` may be at most 4.
  const WireBank b = s.bank(seq);
  for (int p = 0; p < parts; ++p) s.frame(b.part[size_t(p)]);
  s.frame(b.trailer);
}

// The text is fixed at 2 of 4 parts, so it fits banks made by add_short with parts = 2.
std::string short_line(uint32_t k, uint32_t drops) {
  return "stream: bank " + std::to_string(k) + " short (2 of 4 parts), dropped (" + std::to_string(drops) +
         " this run)\n";
}

// One scripted run and all that is expected of it. A null cfg leaves the worker's configuration as
// it is, and an empty seqs means that the delivered sequence numbers are not compared.
struct Row {
  const char* name;
  std::function<void(Script&)> script;  // what image start 1 sends
  std::function<void(StreamCfg&)> cfg;
  std::string counters;
  int drops_at_start, drops_later;
  std::string lines;  // "…": any text within the line
  std::string error;
  std::vector<uint32_t> seqs = {};  // of the delivered banks, when given
};

TEST_F(StreamTest, ScriptedPackets) {
  // The line prints raw stamps in hex, so it is built from the same scripted bank 10 that the row
  // below damages. A change to the script's stamp arithmetic then moves both together.
  const std::string no_time_line = [] {
    Script s;
    WireBank b = s.bank(10);
    b.set(kStart2, b.get(kDue) + 7'500'000);
    char line[300];
    std::snprintf(line, sizeof line,
                  "stream: bank 10: a trailer stamp that is no time, dropped (1 this run): due %08x, parts started "
                  "%08x %08x %08x %08x, taken %08x, ended %08x (fifths of a us)\n",
                  b.get(kDue), b.get(kStart0), b.get(kStart1), b.get(kStart2), b.get(kStart3), b.get(kTaken),
                  b.get(kEnded));
    return std::string(line);
  }();
  // Part 1 of bank 13 filled up to 16,384 bytes: its descriptor is still the intact one of a part,
  // length 0x3FE0, and yet the packet has to be reported as a stray.
  const std::string stray_a =
      "stream: stray bank 13 part 1 len 16384: e0 3f 00 80 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 "
      "00\n";
  const std::string s300 = " 14 01 00 80 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00\n";

  const Row rows[] = {
      {"normal banks", [](Script& s) { s.banks(0, 3); }, nullptr,
       "banks=3 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "", "no packet within timeout (bank 3 part 0)", {0, 1, 2}},
      {"a short bank at 10", [](Script& s) {
         // Twelve banks are sent and eleven delivered: bank 11 must come whole after the short
         // one, which shows that the reader found its place again at the trailer.
         s.banks(0, 10);
         add_short(s, 10, 2);
         s.banks(11, 12);
       },
       nullptr,
       "banks=11 strays=0 start_drops=0 drops=1 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 1, short_line(10, 1), "no packet within timeout (bank 12 part 0)"},
      {"a short bank at 2", [](Script& s) {
         // The same damage as in bank 10, but this early it counts as a start drop and its line
         // carries no running total.
         s.banks(0, 2);
         add_short(s, 2, 2);
         s.banks(3, 4);
       },
       nullptr,
       "banks=3 strays=0 start_drops=1 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       1, 0, "stream: bank 2 short (2 of 4 parts) at the start of the run, dropped\n",
       "no packet within timeout (bank 4 part 0)"},
      {"the fifth fault within 64 banks of the one before", [](Script& s) {
         // The first round sends banks 0 to 9, the later ones start behind the last short bank:
         // for k = 20 that is 20 - 9 = 11. So 10 + 4 * 9 = 46 banks are delivered, four short ones
         // are dropped, and the one at 50 ends the run as a framing error.
         for (uint32_t k = 10; k <= 50; k += 10) {
           s.banks(k - 9 - (k == 10 ? 1 : 0), k);
           add_short(s, k, 2);
         }
       },
       nullptr,
       "banks=46 strays=0 start_drops=0 drops=4 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 4, short_line(10, 1) + short_line(20, 2) + short_line(30, 3) + short_line(40, 4),
       "framing: bank 50 part 2 len 192 desc a8.00.00.80.00.00.00.00.00.00.00.10"},
      {"a fault 65 banks after the one before starts the count again", [](Script& s) {
         uint32_t next = 0;
         // From 40 to 105 is 65 banks, so the fault at 105 is the first of a new count and the one
         // at 110 the second; without that, 105 would be the fifth and end the run. Both are
         // counted in drops but print no line: the expected text stops after four.
         for (uint32_t k : {10u, 20u, 30u, 40u, 105u, 110u}) {
           s.banks(next, k);
           add_short(s, k, 2);
           next = k + 1;
         }
         s.banks(next, 112);
       },
       nullptr,
       "banks=106 strays=0 start_drops=0 drops=6 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 6, short_line(10, 1) + short_line(20, 2) + short_line(30, 3) + short_line(40, 4),
       "no packet within timeout (bank 112 part 0)"},
      {"the chip skipped three banks", [](Script& s) {
         s.banks(0, 10);
         // The count is set after banks 0 to 9 are built, so bank 13 is the first whose trailer
         // carries it. The jump from 10 to 13 then equals the rise from 0 to 3, and the three
         // banks count as drops rather than as an error.
         s.skipped = 3;
         s.banks(13, 15);
       },
       nullptr,
       "banks=12 strays=0 start_drops=0 drops=3 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=3 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 3, "stream: bank 13: the chip skipped 3 bank(s) it was too late for (3 this run)\n",
       "no packet within timeout (bank 15 part 0)", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}},
      {"a sequence jump the skip count does not match", [](Script& s) {
         s.banks(0, 10);
         // The same jump with the skip count still 0: nothing accounts for the three banks, so the
         // run ends at the trailer of bank 13 and delivers nothing from it.
         s.banks(13, 14);
       },
       nullptr,
       "banks=10 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "", "trailer seq 13 != 10"},
      {"a stamp 1.5 s from due leaves the drop window alone", [](Script& s) {
         s.banks(0, 10);
         WireBank b = s.bank(10);
         // 7,500,000 fifths are 1.5 s. The bank is dropped as no_time, outside the drops counter.
         // Four short banks follow: if this one counted towards the five faults that end a run,
         // bank 14 would be the fifth and bank 15 would not be delivered. The later drops are
         // still five, one no_time and four short.
         b.set(kStart2, b.get(kDue) + 7'500'000);
         s.add(b);
         for (uint32_t k = 11; k < 15; ++k) add_short(s, k, 2);
         s.banks(15, 16);
       },
       nullptr,
       "banks=11 strays=0 start_drops=0 drops=4 no_time=1 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 5, no_time_line + short_line(11, 1) + short_line(12, 2) + short_line(13, 3) + short_line(14, 4),
       "no packet within timeout (bank 16 part 0)"},
      {"deadlines at 40 MS/s with a 4 us guard", [](Script& s) {
         // A stamp unit is a fifth of a microsecond and the period here is 1024 of them, 204.8 us.
         // The row steps over each limit by one unit: a start at 905 is delivered and at 906
         // dropped, an end at 1928 is delivered and at 1929 dropped. Bank 1 is late by the same
         // 906 as bank 11 but falls in the start of the run.
         WireBank b = s.bank(0);
         s.add(b);
         b = s.bank(1);
         b.set(kStart0, b.get(kDue) + 906);
         s.add(b);
         s.banks(2, 10);
         b = s.bank(10);
         b.set(kStart0, b.get(kDue) + 905);
         s.add(b);
         b = s.bank(11);
         b.set(kStart0, b.get(kDue) + 906);
         s.add(b);
         b = s.bank(12);
         b.set(kEnded, b.get(kDue) + 1929);
         s.add(b);
         b = s.bank(13);
         // A start 5 fifths before due makes the unsigned difference wrap to 0xFFFFFFFB. The bank
         // must be delivered, so the difference has to be taken as a signed one and not as a huge
         // delay.
         b.set(kStart0, b.get(kDue) - 5);
         s.add(b);
         b = s.bank(14);
         b.set(kEnded, b.get(kDue) + 1928);
         s.add(b);
       },
       nullptr,
       "banks=12 strays=0 start_drops=1 drops=2 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       1, 2,
       "stream: bank 1 part 0 started 181 us after due at the start of the run, dropped\n"
       "stream: bank 11 part 0 started 181 us after due, dropped (1 this run)\n"
       "stream: bank 12 ended 385 us after due, dropped (2 this run)\n",
       "no packet within timeout (bank 15 part 0)", {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14}},
      {"gapped runs apply no deadline", [](Script& s) {
         s.banks(0, 2);
         WireBank b = s.bank(2);
         // 906 fifths would drop the bank in a run with deadlines, and an end 100,000 fifths after
         // due is 20 ms late. With gapped set it is delivered all the same.
         b.set(kStart0, b.get(kDue) + 906);
         b.set(kEnded, b.get(kDue) + 100000);
         s.add(b);
       },
       [](StreamCfg& c) { c.gapped = true; },
       "banks=3 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "", "no packet within timeout (bank 3 part 0)", {0, 1, 2}},
      {"heads that came twice and a part cut short", [](Script& s) {
         s.banks(0, 10);
         // A whole part is 15 * 1024 + 1016 bytes, so its last USB packet is short and ends the
         // transfer. A head of 4096, 8192 or 15,360 bytes has no such end and joins the frame
         // behind it. Banks 10 and 11 are put back together and count in put_back, though the
         // repeat of 8192 bytes prints no line. Bank 12 lacks the rest of part 1 and is dropped.
         for (uint32_t k = 10; k < 15; ++k) {
           const WireBank b = s.bank(k);
           s.frame(b.part[0]);
           if (k == 10) s.frame(head(b.part[1], 8192)).frame(b.part[1]);
           if (k == 11) s.frame(head(b.part[1], 4096)).frame(b.part[1]);
           if (k == 12) s.frame(head(b.part[1], 15360));  // part 2 follows whole
           std::vector<uint8_t> a = b.part[1];
           // The part is 16,376 bytes long, so this adds eight bytes of 0x77. What arrives is a
           // packet of its own, which is counted as a stray, and the proper part 1 behind it still
           // completes the bank.
           a.resize(16384, 0x77);  // 16,384 bytes on their own: no half to join
           if (k == 13) s.frame(a).frame(b.part[1]);       // v past 15,360
           if (k == 14) s.frame(a).frame(stray(300)).frame(b.part[1]);  // v not a multiple of 1024
           s.frame(b.part[2]).frame(b.part[3]).frame(b.trailer);
         }
       },
       nullptr,
       "banks=14 strays=3 start_drops=0 drops=1 no_time=0 restarts=0 put_back=2 cut_short=1 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 1,
       "stream: bank 11 part 1: the packet came with its first 4096 bytes twice, put back together (1 such this "
       "run)\n"
       "stream: bank 12 part 1 cut short, dropped (1 this run)\n" +
           stray_a + "stream: stray bank 14 part 1 len 16384: e0 3f 00 80…\n" + "stream: stray bank 14 part 1 len 300:" +
           s300,
       "no packet within timeout (bank 15 part 0)"},
      {"part 3 cut short with the trailer behind it", [](Script& s) {
         s.banks(0, 10);
         const WireBank b = s.bank(10);
         // The head of 15,360 bytes and the trailer of 192 arrive joined as 15,552 bytes. The
         // trailer must be recognised inside them: if the reader waited for another one, it would
         // take bank 11's first part for it and lose its place.
         s.frame(b.part[0]).frame(b.part[1]).frame(b.part[2]).frame(head(b.part[3], 15360)).frame(b.trailer);
         s.banks(11, 12);
       },
       nullptr,
       "banks=11 strays=0 start_drops=0 drops=1 no_time=0 restarts=0 put_back=0 cut_short=1 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 1, "stream: bank 10 part 3 cut short, dropped (1 this run)\n", "no packet within timeout (bank 12 part 0)"},
      {"part 3 cut short in bank 2", [](Script& s) {
         s.banks(0, 2);
         const WireBank b = s.bank(2);
         // The same cut in bank 2 goes to start_drops instead of drops, while cut_short counts it
         // in either case.
         s.frame(b.part[0]).frame(b.part[1]).frame(b.part[2]).frame(head(b.part[3], 15360)).frame(b.trailer);
       },
       nullptr,
       "banks=2 strays=0 start_drops=1 drops=0 no_time=0 restarts=0 put_back=0 cut_short=1 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       1, 0, "stream: bank 2 part 3 cut short at the start of the run, dropped\n",
       "no packet within timeout (bank 3 part 0)"},
      {"an overwritten part descriptor", [](Script& s) {
         s.banks(0, 10);
         WireBank b = s.bank(10);
         // One descriptor byte is flipped, with length and data left intact. The bank is dropped
         // as a whole but read to its trailer, so the next timeout names bank 11 part 0.
         b.part[2][5] ^= 0xFF;
         s.add(b);
       },
       nullptr,
       "banks=10 strays=0 start_drops=0 drops=1 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 1, "stream: bank 10 part 2 overwritten (e0.3f.00.80.00.ff.00.00.00.00.00.10), dropped (1 this run)\n",
       "no packet within timeout (bank 11 part 0)"},
      {"an overwritten part descriptor in bank 2", [](Script& s) {
         s.banks(0, 2);
         WireBank b = s.bank(2);
         // In bank 2 the same damage is not put up with: it ends the run as a framing error, with
         // no drop counted. Compare the short bank 2 above, which is dropped and passed over.
         b.part[2][5] ^= 0xFF;
         s.add(b);
       },
       nullptr,
       "banks=2 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "", "framing: bank 2 part 2 len 16376 desc e0.3f.00.80.00.ff.00.00.00.00.00.10"},
      {"an overwritten trailer descriptor", [](Script& s) {
         s.banks(0, 10);
         WireBank b = s.bank(10);
         // A trailer whose descriptor is damaged ends the run even at bank 10, where a damaged
         // part costs just its own bank.
         b.trailer[5] ^= 0xFF;
         s.add(b);
       },
       nullptr,
       "banks=10 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "", "framing: bank 10 part 4 len 192 desc a8.00.00.80.00.ff.00.00.00.00.00.10"},
      {"strays, the first eight printed", [&](Script& s) {
         const WireBank b0 = s.bank(0);
         // Strays fall between the parts of one bank and before the trailer of another, and all
         // four banks must still be delivered. Ten come in all, 4 in bank 0 and 6 in bank 3; eight
         // lines are printed, so the last two are counted silently.
         s.frame(b0.part[0]).frame(stray(0)).frame(stray(23)).frame(stray(300)).frame(stray(64, false));
         s.frame(b0.part[1]).frame(b0.part[2]).frame(b0.part[3]).frame(b0.trailer);
         s.banks(1, 3);
         const WireBank b3 = s.bank(3);
         s.frame(b3.part[0]).frame(b3.part[1]).frame(b3.part[2]).frame(b3.part[3]);
         for (int i = 0; i < 6; ++i) s.frame(stray(300));
         s.frame(b3.trailer);
       },
       nullptr,
       "banks=4 strays=10 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0,
       "stream: stray bank 0 part 1 len 0:\n"
       "stream: stray bank 0 part 1 len 23: 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c 3c\n"
       "stream: stray bank 0 part 1 len 300:" +
           s300 +
           "stream: stray bank 0 part 1 len 64: 28 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
           "00\n"
           "stream: stray bank 3 part 4 len 300:" +
           s300 + "stream: stray bank 3 part 4 len 300:" + s300 + "stream: stray bank 3 part 4 len 300:" + s300 +
           "stream: stray bank 3 part 4 len 300:" + s300,
       "no packet within timeout (bank 4 part 0)"},
      {"257 strays in one bank", [](Script& s) {
         s.banks(0, 5);
         // The limit is 256 strays for one bank, so the 257th ends the run, and it is counted as
         // well. Eight lines are expected here too.
         for (int i = 0; i < 257; ++i) s.frame(stray(300));
       },
       nullptr,
       "banks=5 strays=257 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "stream: stray bank 5 part 0 len 300:…\n…\n…\n…\n…\n…\n…\n…\n", "framing: bank 5: more than 256 strays"},
      {"a later packet missing", [](Script& s) {
         s.banks(0, 5);
         const WireBank b = s.bank(5);
         // Parts 2 and 3 and the trailer never come, so the timeout names part 2, the first one
         // missing. Nothing is counted as a drop, since the run ends with the bank unfinished.
         s.frame(b.part[0]).frame(b.part[1]);
       },
       nullptr,
       "banks=5 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=0 "
       "stale=0 pattern_bad=0",
       0, 0, "", "no packet within timeout (bank 5 part 2)"},
      {"pulse counts up, back and by half the range", [](Script& s) {
         s.banks(0, 1);
         // The trailer's pulse count steps by +1, +2, -1 and then by 2^31. The counter shown is
         // the last value, 0x80000002 = 2147483650, not a sum of steps. Each of the first three
         // changes prints a line, the step back included. Their banks end 1064 fifths after due,
         // 212.8 us, printed as 213.
         for (uint32_t p : {1u, 3u, 2u, 0x80000002u}) {
           s.pulses = p;
           // A whole bank is five frames, so frames.size() / 5 is the number of the next bank: 5 /
           // 5 = 1 after bank 0. This holds as long as the row adds no loose frames.
           s.banks(s.frames.size() / 5, s.frames.size() / 5 + 1);
         }
       },
       nullptr,
       "banks=5 strays=0 start_drops=0 drops=0 no_time=0 restarts=0 put_back=0 cut_short=0 skipped=0 pulses=2147483650 "
       "stale=0 pattern_bad=0",
       0, 0,
       "stream: bank 1: the chip pulsed its RX DMA to free a stuck packet (1 this run, 0 packets put back together), "
       "the bank ended 213 us after due\n"
       "stream: bank 2: the chip pulsed its RX DMA to free a stuck packet (3 this run, 0 packets put back together), "
       "the bank ended 213 us after due\n"
       "stream: bank 3: the chip pulsed its RX DMA to free a stuck packet (2 this run, 0 packets put back together), "
       "the bank ended 213 us after due\n",
       "no packet within timeout (bank 5 part 0)"},
  };
  // Each row gets its own session and an empty script, so neither counters nor fault windows carry
  // over to the next one. The script is tied to image start 1, since no row expects a restart.
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    Script s;
    row.script(s);
    StreamCfg cfg = worker_cfg();
    if (row.cfg) row.cfg(cfg);
    const Outcome o = run(cfg, {{1, s}});
    EXPECT_EQ(o.counters(), row.counters);
    EXPECT_EQ(o.drops_at_start, row.drops_at_start);
    EXPECT_EQ(o.drops_later, row.drops_later);
    EXPECT_TRUE(matches(row.lines, o.lines)) << o.lines;
    EXPECT_TRUE(matches(row.error, o.error)) << o.error;
    if (!row.seqs.empty()) {
      EXPECT_EQ(o.seqs(), row.seqs);
    }
    EXPECT_EQ(o.wrong_bytes, 0);
    // The ring follows the sequence number and not the count of delivered banks: after three
    // skipped banks, bank 13 is the eleventh delivered and is in ring 1. Gapped runs stay on ring
    // 0.
    for (BankInfo const& b : o.banks) EXPECT_EQ(b.ring, cfg.gapped ? 0u : b.seq & 1) << b.seq;
    // rfind with position 0 tests for a prefix, so this picks the row named "pulse counts…". Its
    // steps up give 1 and 2 calls, the step back none, and the jump of 2^31 is held to 100,000.
    if (std::string(row.name).rfind("pulse", 0) == 0) {
      EXPECT_EQ(o.pulse_calls, 1u + 2u + 100'000u);
    }
    session.reset();
  }
}

// Times are measured from due in fifths. Bank 0's part 0 starts at 1024 * 104 / 65536 = 1 plus 20,
// so 21 fifths or 4.2 us; it ends at 1024 + 40 = 1064, or 212.8 us, and the sending time is the
// difference, 208.6.
TEST_F(StreamTest, BankTimesComeFromTheStampsAndTheAgeFromTheEnd) {
  open();
  Script s;
  s.banks(0, 2);
  WireBank b = s.bank(2);
  // 500 and 1500 fifths give 100 us and 300 us. Both are later than in banks 0 and 1 and within
  // the deadlines, so this bank is delivered and also sets the run's two maxima.
  b.set(kStart0, b.get(kDue) + 500);
  b.set(kEnded, b.get(kDue) + 1500);
  s.add(b);
  const Outcome o = run(worker_cfg(), {{1, s}});
  ASSERT_EQ(o.banks.size(), 3u);
  EXPECT_DOUBLE_EQ(o.banks[0].start_us, 4.2);    // 21 fifths after due
  EXPECT_DOUBLE_EQ(o.banks[0].end_us, 212.8);    // a period and 40 fifths
  EXPECT_DOUBLE_EQ(o.banks[0].send_us, 208.6);
  EXPECT_GE(o.banks[0].age_us, 212.8 - 204.8);
  EXPECT_DOUBLE_EQ(o.banks[2].start_us, 100.0);
  EXPECT_DOUBLE_EQ(o.banks[2].send_us, 200.0);
  EXPECT_DOUBLE_EQ(o.banks[2].end_us, 300.0);
  // The age is at least the end less one period: 300 - 204.8 = 95.2 us. The 1e-9 allows for
  // rounding, as 204.8 has no exact binary form; the bound below leaves 100 us for what the host
  // adds.
  EXPECT_GE(o.banks[2].age_us, 95.2 - 1e-9);
  EXPECT_LT(o.banks[2].age_us, 95.2 + 100.0);
  EXPECT_DOUBLE_EQ(o.r.max_end_us, 300.0);
  EXPECT_DOUBLE_EQ(o.r.max_start_us, 100.0);
  for (BankInfo const& i : o.banks) EXPECT_EQ(i.igi, 64) << "no live gain: the start gain holds";
}

TEST_F(StreamTest, AStatusOtherThanCompletedEndsTheRun) {
  open();
  Script s;
  s.banks(0, 3);
  sim::usb::Fault f;
  f.op = sim::usb::Op::bulk_in;
  // Transfers count from 1 and a bank takes five: 1 to 5 are bank 0, 6 is bank 1's part 0 and 7
  // its part 1. Bank 0 is therefore delivered before the failure.
  f.from = 7;  // bank 1, part 1
  f.status = 1;
  bus.add_fault(id, f);
  const Outcome o = run(worker_cfg(), {{1, s}});
  EXPECT_EQ(o.error, "bulk-IN status 1");
  EXPECT_EQ(o.r.banks, 1u);
}

// A run that gets no first packet starts the image again, at most twice, so both cases see three
// image starts. Once banks have come, silence ends the run: the second case times out at bank 3
// with restarts still at 2.
TEST_F(StreamTest, NoFirstPacketStartsAgainTwiceThenGivesUp) {
  struct Case {
    const char* name;
    uint32_t scripted_start;  // 0: none
    uint64_t banks;
    std::string error;
  };
  const Case cases[] = {
      {"nothing ever comes", 0, 0, "no packet within timeout (bank 0 part 0); magic …"},
      {"the third start streams", 3, 3, "no packet within timeout (bank 3 part 0)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // Starts without a script of their own send nothing.
    std::map<uint32_t, Script> scripts = {{1, Script()}, {2, Script()}, {3, Script()}};
    if (c.scripted_start != 0) scripts[c.scripted_start].banks(0, 3);
    const Outcome o = run(worker_cfg(), scripts);
    EXPECT_EQ(o.r.restarts, 2u);
    EXPECT_EQ(o.r.banks, c.banks);
    EXPECT_TRUE(matches("stream: no first packet in 20 ms, starting again; magic … state … t_arm … now … r294 … r7c0 "
                        "… r288 … r284 … r280 … r10c … r290 …\n"
                        "stream: no first packet in 20 ms, starting again; magic …\n",
                        o.lines))
        << o.lines;
    EXPECT_TRUE(matches(c.error, o.error)) << o.error;
    EXPECT_EQ(chip->stream().image_starts, 3u);
    session.reset();
  }
}

TEST_F(StreamTest, ACallbackThatSaysNoEndsTheRunAfterItsBank) {
  open();
  Script s;
  s.banks(0, 10);
  // The last argument makes the callback refuse at the fourth bank. Ten are scripted, so the run
  // cannot have ended for lack of packets, and the empty error tells a wanted stop from a timeout.
  const Outcome o = run(worker_cfg(), {{1, s}}, 4);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.r.banks, 4u);
  EXPECT_GT(o.r.seconds, 0.0);
  EXPECT_EQ(chip->firmware().program, sim::chip::Program::none) << "the CPU halted";
}

TEST_F(StreamTest, GappedWithTheTestPatternIsRefusedUntouched) {
  open();
  StreamCfg cfg = worker_cfg();
  cfg.gapped = true;
  cfg.test_pattern = true;
  // Logging starts after open(), whose own traffic would otherwise fill the log. An empty list
  // then shows that the run was refused before any control transfer.
  log();
  const Outcome o = run(cfg, {});
  EXPECT_EQ(o.error, "gapped mode needs live data");
  EXPECT_TRUE(controls().empty());
  EXPECT_EQ(o.r.banks, 0u);
}

}  // namespace
}  // namespace wsdr::test
