#pragma once
// The RTL8822B PHY tables and TX-power limit table, under the chip maker's
// names. The tree holds the project's stand-ins, generated at build time
// (sim/standin).
//
// PHY tables: 32-bit words read in pairs, register pairs and IF / ELSE-IF /
// CHECK / ELSE / END condition blocks over cut, package, interface and RFE
// type; the word counts are the array bounds.

#include <cstdint>

extern const uint32_t array_mp_8822b_mac_reg[250];
extern const uint32_t array_mp_8822b_phy_reg[2984];
extern const uint32_t array_mp_8822b_agc_tab[21368];
extern const uint32_t array_mp_8822b_radioa[10638];
extern const uint32_t array_mp_8822b_radiob[9234];

namespace jaguar2 {

// One row of the TX-power limit table.
struct TxPwrLmtRow {
  uint8_t band;     // 0 = 2.4 GHz, 1 = 5 GHz
  uint8_t bw;       // 0 = 20, 1 = 40, 2 = 80 MHz
  uint8_t section;  // 0 = CCK, 1 = OFDM, 2 = HT, 3 = VHT
  uint8_t paths;    // TX paths the limit is for, 1 or 2
  uint8_t channel;
  int8_t limit;  // TX power index
};
static_assert(sizeof(TxPwrLmtRow) == 6);

}  // namespace jaguar2

// 195 rows, then an all-zero row.
extern const jaguar2::TxPwrLmtRow mp_8822b_txpwr_lmt_type3_ww[196];
