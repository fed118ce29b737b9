#pragma once
// The RTL8822C and RTL8822E PHY tables, the RTL8822E power-by-rate table
// and the RTL8822C IQ calibration program, under the chip maker's names.
// The tree holds the project's stand-ins, generated at build time
// (sim/standin).
//
// PHY tables: 32-bit words read in pairs: a headline of selectable
// variants (cut, RFE type), register pairs, and IF / ELSE-IF / CHECK /
// ELSE / END blocks naming the variants; cal_init is register pairs only.
// Each `_len` holds the array's word count.

#include <cstdint>

extern const uint32_t array_mp_8822c_phy_reg[3020];
extern const uint32_t array_mp_8822c_phy_reg_len;
extern const uint32_t array_mp_8822c_agc_tab[3734];
extern const uint32_t array_mp_8822c_agc_tab_len;
extern const uint32_t array_mp_8822c_radioa[40130];
extern const uint32_t array_mp_8822c_radioa_len;
extern const uint32_t array_mp_8822c_radiob[40766];
extern const uint32_t array_mp_8822c_radiob_len;
extern const uint32_t array_mp_8822c_cal_init[4928];
extern const uint32_t array_mp_8822c_cal_init_len;

extern const uint32_t array_mp_8822e_phy_reg[3082];
extern const uint32_t array_mp_8822e_phy_reg_len;
extern const uint32_t array_mp_8822e_agc_tab[14628];
extern const uint32_t array_mp_8822e_agc_tab_len;
extern const uint32_t array_mp_8822e_radioa[10622];
extern const uint32_t array_mp_8822e_radioa_len;
extern const uint32_t array_mp_8822e_radiob[12050];
extern const uint32_t array_mp_8822e_radiob_len;
extern const uint32_t array_mp_8822e_cal_init[5222];
extern const uint32_t array_mp_8822e_cal_init_len;

// Power by rate, six-word rows {band (0 2.4 GHz, 1 5 GHz), RF path, TX
// streams - 1, register, mask, value with one power byte per rate}; 46
// rows, `_len` = 276 words.
extern const uint32_t array_mp_8822e_phy_reg_pg[276];
extern const uint32_t array_mp_8822e_phy_reg_pg_len;

// The IQ calibration program, {address, mask, value} entries; `_len`
// counts entries (1801), not words.
extern const uint32_t array_mp_8822c_iqk_nctl[5403];
extern const uint32_t array_mp_8822c_iqk_nctl_len;
