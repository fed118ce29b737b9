/*
 * Hands out the compiled-in RTL8822B arrays as spans, which view the arrays without copying them.
 */
#include "driver/jaguar2/phy_tables.h"

#include "driver/jaguar2/tables_8822b.h"

namespace jaguar2 {

Jaguar2PhyTables::Table Phy8822bTables::mac_reg() const { return array_mp_8822b_mac_reg; }
Jaguar2PhyTables::Table Phy8822bTables::phy_reg() const { return array_mp_8822b_phy_reg; }
Jaguar2PhyTables::Table Phy8822bTables::agc_tab() const { return array_mp_8822b_agc_tab; }
Jaguar2PhyTables::Table Phy8822bTables::radioa() const { return array_mp_8822b_radioa; }
Jaguar2PhyTables::Table Phy8822bTables::radiob() const { return array_mp_8822b_radiob; }

// The variant is not looked at: each call gives the caller its own new object over the same
// tables.
std::unique_ptr<Jaguar2PhyTables> make_jaguar2_phy_tables(ChipVariant) {
  return std::make_unique<Phy8822bTables>();
}

}  // namespace jaguar2
