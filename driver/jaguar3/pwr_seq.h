#pragma once
// The power sequences of the Jaguar3 chips, as rows of masked byte writes
// and polls. Both dies, on USB and PCIe alike, use the same two tables.

#include <cstdint>

namespace jaguar3 {

struct PwrCfg {
  enum Cmd : uint8_t { kWrite = 0, kPoll = 1, kEnd = 2 };
  uint16_t address;
  uint8_t cmd;
  uint8_t mask;
  uint8_t value;
  uint8_t spare;
};

// Card-enable: 20 steps and the end row.
extern const PwrCfg kPwrOn8822cUsb[21];
// Card-disable: 17 steps and the end row.
extern const PwrCfg kPwrOff8822cUsb[18];

}  // namespace jaguar3
