// RTL8822E DAC calibration: the DC offset of both receive ADCs (ADDCK),
// then the transmit DACs' MSB and DC calibration (DACK), repeated until the
// chip flags both paths good or ten repeats were spent. The codes read back
// are kept and written into the chip's reload registers.

#include "driver/jaguar3/halrf_8822e.h"

#include <utility>

namespace jaguar3 {

namespace {

// Polls of a DACK or ADDCK stage, 1 us apart.
constexpr int kDackPolls = 10001;
constexpr int kDackRetries = 10;

// The registers one path's calibration works on: baseband (0x18xx /
// 0x41xx) and AFE (0x38xx / 0x39xx).
struct DackRegs {
  uint16_t afe_ctrl;   // 0x1830: bit 30 hands the AFE to the calibration
  uint16_t afe_ctrl2;  // 0x1860
  uint16_t adc_en;     // 0x1810
  uint16_t dac_rst;    // 0x1818
  uint16_t addc_comp;  // 0x1868
  uint16_t afe;        // 0x3800: the path's AFE block
};
constexpr DackRegs kRegs[2] = {
    {0x1830, 0x1860, 0x1810, 0x1818, 0x1868, 0x3800},
    {0x4130, 0x4160, 0x4110, 0x4118, 0x4168, 0x3900},
};

}  // namespace

void Halrf8822e::dac_calibrate() {
  // A bring-up power-cycles the chip and calibrates the DAC first: what an
  // earlier IQ or TX gain calibration left open is gone with it.
  pending = uint16_t(pending & ~kIqkBrackets);
  restore_pending(kDack09b4);

  addck_s0();
  addck_s1();
  auto pass = [&] {
    dack_reset();
    dack_val(false);
    dack_s0();
    dack_s1();
  };
  pass();
  int retries = 0;
  // The count is tested first: after the tenth repeat the chip's flags are not read again, so a
  // logged retries=10 does not tell whether that last pass was good.
  while (retries < kDackRetries && dack_checkfail()) {
    pass();
    ++retries;
  }
  // This has to follow the last pass: each pass clears bit 0 of these four words, in
  // dack_val(false) and again when dack_reload_by_path rewrites the same words with that bit at 0.
  // It also runs when the retries are spent.
  dack_val(true);
  logger->info(
      "Jaguar3(8822e): DACK complete (retries={}, msbk_to={}/{}, dadck_to={}/{}, addck_to={}/{})",
      retries, msbk_timeout[0], msbk_timeout[1], dadck_timeout[0], dadck_timeout[1],
      addck_timeout[0], addck_timeout[1]);
}

void Halrf8822e::addck_s0() { addck_path(0); }
void Halrf8822e::addck_s1() { addck_path(1); }

void Halrf8822e::addck_path(uint8_t path) {
  DackRegs const& r = kRegs[path];
  clear_bits(r.afe_ctrl, 1u << 30);
  set_bits(r.afe_ctrl2, 0xF0000000);
  clear_bits(r.afe_ctrl2, 1u << 26);
  clear_bits(r.afe_ctrl2, 1u << 12);
  set_bits(r.adc_en, 1u << 19);
  check_addc(path);
  // The difference is used as ten-bit two's complement: a reading of 2060 gives -12, kept as
  // 0xFFF4 and cut to 0x3F4 below, which in the Q field is 0xFD000. Ten bits hold -512 to 511, so
  // they cover readings from 1537 to 2560.
  addc_comp[path] = {uint16_t(2048 - addc[path][0]), uint16_t(2048 - addc[path][1])};
  write32(r.addc_comp, ((uint32_t(addc_comp[path][1]) << 10) & 0xFFC00) |
                           (uint32_t(addc_comp[path][0]) & 0x3FF));
  clear_bits(r.adc_en, 1u << 19);
  set_bits(r.afe_ctrl2, 1u << 12);
  set_bits(r.afe_ctrl, 1u << 30);
}

void Halrf8822e::check_addc(uint8_t path) {
  path &= 1;
  const uint16_t t = path ? 0x391C : 0x381C;
  const uint16_t i_reg = path ? 0x3978 : 0x3878;
  const uint16_t q_reg = path ? 0x39A8 : 0x38A8;
  wdack(t, 0x60000, 0x3);
  wdack(t, 1u << 16, 0);
  for (int k = 0; k < 4; ++k) set_bits(t, 1u << 16);
  bool done = false;
  for (int poll = 0; poll < kDackPolls && !done; ++poll) {
    if (poll != 0) delay_us(1);
    done = (read32(i_reg) & 0x1000) && (read32(q_reg) & 0x1000);
  }
  // A time-out is only recorded: the low 12 bits are read and compensated all the same.
  if (!done) addck_timeout[path] = true;
  addc[path] = {uint16_t(read32(i_reg) & 0xFFF), uint16_t(read32(q_reg) & 0xFFF)};
}

void Halrf8822e::dack_reset() {
  for (uint16_t reg : {uint16_t(0x1818), uint16_t(0x4118)}) {
    clear_bits(reg, 1u << 25);
    set_bits(reg, 1u << 25);
    delay_ms(1);
  }
}

void Halrf8822e::dack_val(bool on) {
  for (uint16_t reg : {uint16_t(0x38D0), uint16_t(0x38E4), uint16_t(0x39D0), uint16_t(0x39E4)}) {
    wdack(reg, 0x1, on ? 1 : 0);
  }
}

void Halrf8822e::dack_s0() { dack_path(0); }
void Halrf8822e::dack_s1() { dack_path(1); }

// Runs the MSB stage (status bit 1), then the DC stage (status bit 2), then reads the codes back
// and reloads them. A stage that times out sets its flag and the sequence goes on; whether to
// repeat is left to dack_checkfail.
void Halrf8822e::dack_path(uint8_t path) {
  DackRegs const& r = kRegs[path];
  const uint16_t afe = r.afe;
  // Polls until both status bits are set; false when they never were.
  auto poll = [&](uint16_t first, uint16_t second, uint32_t bit) {
    delay_us(1);
    for (int k = 0; k < kDackPolls; ++k) {
      if (k != 0) delay_us(1);
      if ((read32(first) & bit) && (read32(second) & bit)) return true;
    }
    return false;
  };

  dack_09b4_saved = read32(0x09B4);
  // Marked only after the read succeeded: if that read throws, restore_pending has no stale value
  // to write back.
  pending |= kDack09b4;
  bb_set(0x09B4, 0x1FF00, 0x0DB);
  clear_bits(r.afe_ctrl, 1u << 30);
  set_bits(r.afe_ctrl2, 1u << 30);
  clear_bits(r.afe_ctrl2, 1u << 27);
  set_bits(r.adc_en, 1u << 15);
  set_bits(r.dac_rst, 0x0C000000);
  wdack(uint16_t(afe + 0x04), 0x3FF00000, 0x058);
  wdack(uint16_t(afe + 0x30), 0x3FF00000, 0x058);
  dac_fifo_reset();
  wdack(uint16_t(afe + 0x0C), 0x2, 0);
  wdack(uint16_t(afe + 0x04), 0x1, 1);
  if (!poll(uint16_t(afe + 0x5C), uint16_t(afe + 0x8C), 0x2)) msbk_timeout[path] = true;
  clear_bits(r.dac_rst, 0x0C000000);
  wdack(uint16_t(afe + 0x0C), 0x2, 1);
  if (!poll(uint16_t(afe + 0x70), uint16_t(afe + 0xA0), 0x4)) dadck_timeout[path] = true;
  wdack(uint16_t(afe + 0x04), 0x1, 0);
  clear_bits(r.adc_en, 1u << 15);
  // The backup has to come first, because the reload writes from msbk, dadck and biask.
  dack_backup_path(path);
  dack_reload_by_path(path, 0);
  dack_reload_by_path(path, 1);
  bb_set(0x09B4, 0xFFFFFFFF, dack_09b4_saved);
  pending = uint16_t(pending & ~kDack09b4);
  dac_fifo_reset();
  set_bits(r.afe_ctrl, 1u << 30);
}

void Halrf8822e::dac_fifo_reset() {
  // Both paths are reset even though dack_path works on one. In each pair both bits go low before
  // either goes high.
  for (auto [first, second] : {std::pair<uint16_t, uint16_t>{0x3800, 0x382C}, {0x3900, 0x392C}}) {
    clear_bits(first, 1u << 21);
    clear_bits(second, 1u << 21);
    set_bits(first, 1u << 21);
    set_bits(second, 1u << 21);
  }
}

void Halrf8822e::dack_backup_s0() { dack_backup_path(0); }
void Halrf8822e::dack_backup_s1() { dack_backup_path(1); }

void Halrf8822e::dack_backup_path(uint8_t path) {
  const uint16_t afe = kRegs[path].afe;
  for (uint8_t k = 0; k < 16; ++k) {
    wdack(afe, 0x1E, k);
    msbk[path][0][k] = uint8_t(bb_get(uint16_t(afe + 0x70), 0xFF000000));
    wdack(uint16_t(afe + 0x2C), 0x1E, k);
    msbk[path][1][k] = uint8_t(bb_get(uint16_t(afe + 0xA0), 0xFF000000));
  }
  dadck[path] = uint16_t(bb_get(uint16_t(afe + 0x78), 0xFFC00000));
  biask[path][0] = uint8_t(bb_get(uint16_t(afe + 0x74), 0xFF000000));
  biask[path][1] = uint8_t(bb_get(uint16_t(afe + 0xA4), 0xFF000000));
}

void Halrf8822e::dack_reload_by_path(uint8_t path, uint8_t branch) {
  path &= 1;
  branch &= 1;
  // Each branch has five words, Q right behind I: path 1, branch 1 starts at 0x38C0 + 0x100 + 0x14
  // = 0x39D4.
  const uint16_t block = uint16_t(0x38C0 + 0x100 * path + 0x14 * branch);
  auto const& codes = msbk[path][branch];
  auto word = [&](int first) {
    return uint32_t(codes[size_t(first)]) | uint32_t(codes[size_t(first + 1)]) << 8 |
           uint32_t(codes[size_t(first + 2)]) << 16 | uint32_t(codes[size_t(first + 3)]) << 24;
  };
  // The codes go in from the top: the lowest address takes codes 12-15, the lower index in the
  // lower byte.
  wdack(block, 0xFFFFFFFF, word(12));
  wdack(uint16_t(block + 0x04), 0xFFFFFFFF, word(8));
  wdack(uint16_t(block + 0x08), 0xFFFFFFFF, word(4));
  wdack(uint16_t(block + 0x0C), 0xFFFFFFFF, word(0));
  // One dadck serves both branches, while biask is per branch: 0x155 and 0x20 make 0x01552000.
  wdack(uint16_t(block + 0x10), 0xFFFFFFFF,
        uint32_t(dadck[path]) << 16 | uint32_t(biask[path][branch]) << 8);
}

void Halrf8822e::dack_reload(uint8_t path) {
  dack_reload_by_path(path, 0);
  dack_reload_by_path(path, 1);
}

bool Halrf8822e::dack_checkfail() {
  if (!(read32(0x3800) & (1u << 17))) return true;
  return !(read32(0x3900) & (1u << 17));
}

void Halrf8822e::dack_soft_rst() {
  for (uint16_t reg : {uint16_t(0x3800), uint16_t(0x382C), uint16_t(0x3900), uint16_t(0x392C)}) {
    // The two words differ only in bit 17, so each register is written with it low, then high,
    // before the next one is touched.
    write_check_afe(reg, 0xEE30001F);
    write_check_afe(reg, 0xEE32001F);
  }
}

}  // namespace jaguar3
