#pragma once
// The chip core's per-register tables: which writes make the chip act
// (hooks) and how a written byte is stored (filters).  Shared by the core
// (rtl8822b.cpp) and the Jaguar3 dies (jaguar3.cpp).

#include <cstdint>

namespace sim::chip {

// Write hooks: the registers whose writes make the chip act.  Ids are per
// register, so a write touching several bytes of one runs its hook once.
enum Hook : uint8_t {
  kNoHook,
  kEfuseHook,
  kPowerHook,
  kLltHook,
  kDdmaHook,
  kCpuHook,
  kCoexHook,
  kRfAHook,
  kRfBHook,
  kIqkHook,
  kMailbox0Hook,
  kMailbox1Hook,
  kMailbox2Hook,
  kMailbox3Hook,
  kCrHook,
  kH2cHeadHook,
  kMdioHook,        // 0x03F8: the PCIe MDIO port
  kPulseHook,       // 0x0004 bit 3: the PCIe retry of a power poll
  // Jaguar3 (jaguar3.cpp).
  kEfuseEHook,      // 0x0030-0x0033: the RTL8822E efuse engine
  kRf0AHook,        // 0x1808: RF 0 of path A
  kRf0BHook,        // 0x4108: RF 0 of path B
  kIqkClearHook,    // 0x1B10
  kTapHook,         // 0x1BD8
  kTxGainHook,      // 0x1B9C
  kDackHook,        // 0x3804, 0x380C, 0x381C and their path-B twins
  kCounterResetHook,  // 0x1EB4
  kDbiHook,         // 0x03F2
  kTxPauseHook,     // 0x1E70
};

// How a written byte is stored.
enum Filter : uint8_t {
  kPlain,
  kReadOnly,      // the chip's own value stays
  kBeaconFlag,    // bit 7: a written 1 clears it, a 0 keeps it
  kMailboxBusy,   // bits 0-3 are the chip's
  kCoexReady,     // bit 5 is the chip's
  kWedgeFlag,     // bit 0 (0x0294 bit 16) is the chip's
  kIqkFlag,       // bit 2 (0x1B08 bit 26) is the chip's
};

}  // namespace sim::chip
