#pragma once
// The PHY tables of one Jaguar3 die (baseband registers, AGC, the RF
// registers of paths A and B, calibration start values), handed out as
// word arrays for the table loader, and the chip facts the loader selects
// variants by.

#include "driver/jaguar3/chip_variant.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace jaguar3 {

// What a table's variants are chosen by: the chip's cut and its RFE
// (front-end) type from the efuse.
struct Jaguar3PhyContext {
  uint8_t cut = 0;
  uint8_t rfe = 0;
};

// A table: its first word and its word count.
using PhyTable = std::pair<const uint32_t*, uint32_t>;

class Jaguar3PhyTables {
 public:
  virtual ~Jaguar3PhyTables() = default;
  virtual PhyTable phy_reg() const = 0;
  virtual PhyTable agc_tab() const = 0;
  virtual PhyTable radioa() const = 0;
  virtual PhyTable radiob() const = 0;
  virtual PhyTable cal_init() const = 0;
};

class Phy8822cTables final : public Jaguar3PhyTables {
 public:
  PhyTable phy_reg() const override;
  PhyTable agc_tab() const override;
  PhyTable radioa() const override;
  PhyTable radiob() const override;
  PhyTable cal_init() const override;
};

class Phy8822eTables final : public Jaguar3PhyTables {
 public:
  PhyTable phy_reg() const override;
  PhyTable agc_tab() const override;
  PhyTable radioa() const override;
  PhyTable radiob() const override;
  PhyTable cal_init() const override;
};

std::unique_ptr<Jaguar3PhyTables> make_phy_8822e_tables();
// The RTL8822E's tables for variant 1, the RTL8822C's for any other value.
std::unique_ptr<Jaguar3PhyTables> make_jaguar3_phy_tables(ChipVariant variant);

}  // namespace jaguar3
