/*
 * Pairs each PHY array with its length word and picks the set for a chip. The pairs are plain
 * views: no words are copied, and the arrays are not members of the table objects, so a pair stays
 * usable after its object is gone. The count is in words, not bytes or register pairs, which is
 * what the loader's count parameter expects.
 */
#include "driver/jaguar3/phy_tables.h"

#include "driver/jaguar3/tables_jaguar3.h"

namespace jaguar3 {

// The length words, not the array extents, say how much of each array is
// table: they are what the chip maker's data carries beside each array.
PhyTable Phy8822cTables::phy_reg() const { return {array_mp_8822c_phy_reg, array_mp_8822c_phy_reg_len}; }
PhyTable Phy8822cTables::agc_tab() const { return {array_mp_8822c_agc_tab, array_mp_8822c_agc_tab_len}; }
PhyTable Phy8822cTables::radioa() const { return {array_mp_8822c_radioa, array_mp_8822c_radioa_len}; }
PhyTable Phy8822cTables::radiob() const { return {array_mp_8822c_radiob, array_mp_8822c_radiob_len}; }
PhyTable Phy8822cTables::cal_init() const {
  return {array_mp_8822c_cal_init, array_mp_8822c_cal_init_len};
}

PhyTable Phy8822eTables::phy_reg() const { return {array_mp_8822e_phy_reg, array_mp_8822e_phy_reg_len}; }
PhyTable Phy8822eTables::agc_tab() const { return {array_mp_8822e_agc_tab, array_mp_8822e_agc_tab_len}; }
PhyTable Phy8822eTables::radioa() const { return {array_mp_8822e_radioa, array_mp_8822e_radioa_len}; }
PhyTable Phy8822eTables::radiob() const { return {array_mp_8822e_radiob, array_mp_8822e_radiob_len}; }
PhyTable Phy8822eTables::cal_init() const {
  return {array_mp_8822e_cal_init, array_mp_8822e_cal_init_len};
}

std::unique_ptr<Jaguar3PhyTables> make_phy_8822e_tables() {
  return std::make_unique<Phy8822eTables>();
}

// A further die needs its own test before the last return, or it would quietly get the RTL8822C
// values.
std::unique_ptr<Jaguar3PhyTables> make_jaguar3_phy_tables(ChipVariant variant) {
  if (variant == ChipVariant::kRtl8822e) return make_phy_8822e_tables();
  return std::make_unique<Phy8822cTables>();
}

}  // namespace jaguar3
