#pragma once
// Power sequences: tables of register steps that switch the chip's power
// domains on (card active) and off (card disable), and the runner that
// plays them.

#include "driver/rtl_adapter.h"

#include <cstdint>

namespace jaguar2 {

// One step; a table runs in order until its end row.
struct PwrCfg {
  uint16_t reg;
  uint8_t cmd;    // PwrCmd
  uint8_t mask;   // bits the write changes or the poll compares
  uint8_t value;  // bits to write or wait for; a delay's milliseconds
  uint8_t spare;  // always 0
};
static_assert(sizeof(PwrCfg) == 6);

enum PwrCmd : uint8_t {
  kPwrWrite = 0,
  kPwrPoll = 1,  // as is every code that is not one of the others
  kPwrDelay = 2,
  kPwrEnd = 3,
};

extern const PwrCfg kPwrOn8822bUsb[26];
extern const PwrCfg kPwrOff8822bUsb[19];
extern const PwrCfg kPwrOn8821cUsb[16];
extern const PwrCfg kPwrOff8821cUsb[17];

// Plays table up to its end row. A poll reads at once and then every
// 10 us, at most poll_tries reads; off USB a poll that timed out is tried
// once more after a pulse of 0x0004 bit 3. A poll that still never
// matched throws "Jaguar2: power-on poll timeout (chip not responding)"
// when throw_on_timeout is set, else the table goes on.
void run_pwr_seq(RtlAdapter& adapter, const PwrCfg* table, int poll_tries, bool throw_on_timeout);

}  // namespace jaguar2
