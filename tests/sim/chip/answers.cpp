/*
 * Builds two tables of checks for a simulated chip driven through its host interface. An entry of
 * the first starts an operation, tells by polling when the chip has answered, and may then check
 * the result, also from inside the chip. An entry of the second makes optional writes and gives
 * the value one register must then read. The functions return the tables and run none of the
 * checks themselves, so each entry brings the set-up it needs.
 */
#include "answers.h"

#include "standin_images.h"

namespace sim::chip::testing {

std::vector<AnswerCase> answer_cases() {
  return {
      {"efuse byte 0x3ee", Answer::efuse,
       [](Rtl8822b&, Host& h) {
         // The address 0x3EE is split over two registers. Clearing bit 7 of 0x0033 comes last
         // because it starts the read; the bit is set again when the byte is in 0x0030.
         h.wr(0x0031, 0xEE, 1);
         h.wr(0x0032, 0x03, 1);
         h.wr(0x0033, h.rd(0x0033, 1) & 0x7F, 1);
       },
       [](Host& h) { return (h.rd(0x0033, 1) & 0x80) != 0; },
       [](Rtl8822b& c, Host&) { EXPECT_EQ(c.peek(0x0030, 1), 0x53u); }},
      {"0x0005 bit 1 clears", Answer::power, [](Rtl8822b&, Host& h) { h.wr(0x0005, 0x02, 1); },
       [](Host& h) { return (h.rd(0x0005, 1) & 0x02) == 0; }, nullptr},
      {"0x0005 bit 0 clears", Answer::power, [](Rtl8822b&, Host& h) { h.wr(0x0005, 0x01, 1); },
       [](Host& h) { return (h.rd(0x0005, 1) & 0x01) == 0; }, nullptr},
      {"beacon valid after a beacon-queue transfer", Answer::beacon,
       [](Rtl8822b&, Host& h) {
         // Bit 15 clears the valid flag, which shows in 0x0205 as bit 7, and 5 is the page the
         // data goes to, checked below at 0x18780000 + 5 x 128.
         h.wr(0x0204, 0x8005, 2);
         uint8_t page[48 + 16] = {};
         page[0] = 16;
         page[2] = 48;
         page[5] = 0x10;
         uint16_t x = 0;
         // The sum xors the first 32 bytes as little-endian words while bytes 28 and 29 are still
         // zero. Here 0x0010, 0x0030 and 0x1000 give 0x1020; once stored, it makes the xor of all
         // 16 words zero.
         for (int k = 0; k < 16; ++k) x ^= uint16_t(page[2 * k] | page[2 * k + 1] << 8);
         page[28] = uint8_t(x);
         page[29] = uint8_t(x >> 8);
         ASSERT_EQ(h.bulk_out(page, sizeof page), int(sizeof page));
       },
       [](Host& h) { return h.rd(0x0205, 1) == 0x80; },
       [](Rtl8822b& c, Host& h) {
         EXPECT_EQ(c.memory(0x18780000 + 5 * 128, 4)[2], 48);
         h.wr(0x0204, 0x8000, 2);  // writing bit 15 clears the flag
         EXPECT_EQ(h.rd(0x0205, 1), 0x00u);
       }},
      {"LLT init", Answer::llt, [](Rtl8822b&, Host& h) { h.wr(0x0208, h.rd(0x0208, 1) | 0x01, 1); },
       [](Host& h) { return (h.rd(0x0208, 1) & 0x01) == 0; }, nullptr},
      {"DDMA within SRAM", Answer::ddma,
       [](Rtl8822b&, Host& h) {
         h.sram_write(0x18700000, "copied!!", 8);
         // Three little-endian words: source 0x18700000, destination 0x18701000, then length 8
         // with bit 31 set, which reads as set until the copy is done.
         uint8_t words[12] = {0x00, 0x00, 0x70, 0x18, 0x00, 0x10, 0x70, 0x18, 8, 0, 0, 0x80};
         h.block_write(0x1200, words, 12);
       },
       [](Host& h) { return (h.rd(0x1208) & 0x80000000u) == 0; },
       [](Rtl8822b& c, Host&) {
         EXPECT_EQ(c.memory(0x18701000, 8), (std::vector<uint8_t>{'c', 'o', 'p', 'i', 'e', 'd', '!', '!'}));
       }},
      {"the maker's firmware boots", Answer::boot,
       [](Rtl8822b&, Host& h) { ASSERT_FALSE(h.download_firmware(firmware(), 0)); },
       [](Host& h) { return h.rd(0x0080, 2) == 0xC078; }, nullptr},
      {"the stream image starts", Answer::stream_ready,
       [](Rtl8822b&, Host& h) {
         StreamSetup s;
         s.test_pattern = true;
         ASSERT_EQ(start_stream(h, s, 0), 0);
       },
       [](Host& h) { return h.rd(0x07C0, 1) == 0xCB; }, nullptr},
      {"coex write", Answer::coex,
       [](Rtl8822b&, Host& h) {
         // The data goes in before the command at 0x1700, which carries the index 0x38 in its low
         // bits. Completion is bit 5 of 0x1703, or bit 29 of the 32-bit register.
         h.wr(0x1704, 0x7700);
         h.wr(0x1700, 0xC00F0038);
       },
       [](Host& h) { return (h.rd(0x1703, 1) & 0x20) != 0; },
       [](Rtl8822b& c, Host&) { EXPECT_EQ(c.coex(0x38), 0x7700u); }},
      {"RF write by 0x0C90", Answer::rf_write, [](Rtl8822b&, Host& h) { h.wr(0x0C90, 0x00423456); },
       [](Host& h) { return h.rd(0x2810) == 0x00023456; }, nullptr},
      {"RF 0x18 locks", Answer::rf_lock, [](Rtl8822b&, Host& h) { h.rf_write(0, 0x18, 0x10124 | 0x8000); },
       [](Host& h) { return (h.rd(0x2860) & 0x8000) == 0; },
       [](Rtl8822b& c, Host&) { EXPECT_EQ(c.rf(0, 0x18), 0x10124u); }},
      {"IQK marker on path B", Answer::iqk,
       [](Rtl8822b&, Host& h) {
         // RF register n reads at 0x2800 + 4n for path A and 0x2C00 + 4n for path B. Path A's 0x08
         // gets a known value first, so the check can show that the marker did not land there.
         h.rf_write(0, 0x08, 0x00777);
         h.wr(0x1B00, 0xF8000029);
       },
       [](Host& h) { return h.rd(0x2C20) == 0x00012345; },
       [](Rtl8822b&, Host& h) {
         EXPECT_EQ(h.rd(0x2820), 0x00777u);
         EXPECT_EQ(h.rd(0x1B08) & (1u << 26), 0u);
       }},
      {"H2C consumed", Answer::h2c,
       [](Rtl8822b& c, Host& h) {
         c.preset_brought_up(36, 20);
         // Equal pointers could also mean that nothing was queued, so the final check wants the
         // pointer at 0x3E120, a step of 32 for an 11-byte command.
         ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x0D, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x38}));
       },
       [](Host& h) { return (h.rd(0x024C) & 0x3FFFF) == (h.chip().peek(0x0244, 4) & 0x3FFFF); },
       [](Rtl8822b& c, Host&) { EXPECT_EQ(c.peek(0x0244, 4) & 0x3FFFF, 0x3E100u + 32); }},
      {"mailbox", Answer::mailbox,
       [](Rtl8822b& c, Host& h) {
         c.preset_brought_up(36, 20);
         h.wr(0x01F0, 0);
         h.wr(0x01D0, 0x0200011D);
       },
       [](Host& h) { return (h.rd(0x01CC, 1) & 0x01) == 0; },
       [](Rtl8822b& c, Host&) { EXPECT_EQ(c.rf(0, 0x18) & 0xFF, 1u); }},
  };
}

std::vector<RegisterRow> register_rows() {
  return {
      {"SYS_CFG1: 2T2R, cut 2", nullptr, 0x00F0, 4, 0x08002000},
      {"SYS_CFG1 ignores writes", [](Rtl8822b&, Host& h) { h.wr(0x00F0, 0); }, 0x00F0, 4, 0x08002000},
      {"chip id", nullptr, 0x00FC, 1, 0x0A},
      {"chip id ignores writes", [](Rtl8822b&, Host& h) { h.wr(0x00FC, 0x13, 1); }, 0x00FC, 1, 0x0A},
      {"autoload from efuse", nullptr, 0x000A, 1, 0x20},
      {"power ready", nullptr, 0x0006, 1, 0x02},
      {"indirect access ready", nullptr, 0x1703, 1, 0x20},
      {"USB 3 mode", nullptr, 0x00FF, 1, 0x20},
      {"an unknown register reads 0", nullptr, 0x0678, 4, 0},
      {"an unknown register reads back", [](Rtl8822b&, Host& h) { h.wr(0x0678, 0xDEADBEEF); }, 0x0678, 4,
       0xDEADBEEF},
      {"widths compose", [](Rtl8822b&, Host& h) {
         // Writes of 1, 2 and 1 bytes fill four neighbouring addresses, lowest byte first, so
         // 0x3322 puts 0x22 at 0x0679 and 0x33 at 0x067A.
         h.wr(0x0678, 0x11, 1);
         h.wr(0x0679, 0x3322, 2);
         h.wr(0x067B, 0x44, 1);
       },
       0x0678, 4, 0x44332211},
      {"0x0080 keeps host bits", [](Rtl8822b&, Host& h) { h.wr(0x0080, 0x4078, 2); }, 0x0080, 2, 0x4078},
      {"thermal meter", nullptr, 0x2908, 4, 30u << 10},
      {"thermal meter ignores writes", [](Rtl8822b&, Host& h) { h.rf_write(0, 0x42, 0x00003); }, 0x2908, 4,
       30u << 10 | 3},
      {"PSD of a quiet channel", [](Rtl8822b&, Host& h) { h.wr(0x0910, 0xFC67 | 0x400000); }, 0x0F44, 4, 60},
      {"IQK failure bit", [](Rtl8822b&, Host& h) { h.wr(0x1B00, 0xF8000019); }, 0x1B08, 4, 0},
      {"RF window of path B", [](Rtl8822b&, Host& h) { h.wr(0x0E90, 0x0EF80001); }, 0x2C00 + 4 * 0xEF, 4,
       0x80001},
      {"an RF write keeps 20 bits", [](Rtl8822b&, Host& h) { h.rf_write(1, 0x33, 0xFFFFFFFF); }, 0x2CCC, 4,
       0xFFFFF},
      {"address above 0xffff", [](Rtl8822b&, Host& h) { h.wr(0x1A2B3C, 0x11223344); }, 0x1A2B3C, 4, 0x11223344},
      {"address above 0xffff is not its low half", [](Rtl8822b&, Host& h) { h.wr(0x1A2B3C, 0x11223344); },
       0x2B3C, 4, 0},
      {"coex read latches into 0x1708", [](Rtl8822b&, Host& h) {
         h.wr(0x1704, 0x12345678);
         h.wr(0x1700, 0xC00F0038);
         // Zeroing 0x1708 before the read command shows that the value comes from that read and
         // was not left there by the write.
         h.wr(0x1708, 0);
         h.wr(0x1700, 0x800F0038);
       },
       0x1708, 4, 0x12345678},
  };
}

}  // namespace sim::chip::testing
