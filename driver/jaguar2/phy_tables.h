#pragma once
// The compiled-in PHY tables behind one interface, so the HAL walks
// whichever set its variant has.

#include "driver/jaguar2/chip_variant.h"

#include <cstdint>
#include <memory>
#include <span>

namespace jaguar2 {

class Jaguar2PhyTables {
 public:
  using Table = std::span<const uint32_t>;
  virtual ~Jaguar2PhyTables() = default;
  virtual Table mac_reg() const = 0;  // provided; the MAC set-up does not use it
  virtual Table phy_reg() const = 0;
  virtual Table agc_tab() const = 0;
  virtual Table radioa() const = 0;
  virtual Table radiob() const = 0;
};

// The RTL8822B's tables; the RTL8821C walks the same ones.
class Phy8822bTables final : public Jaguar2PhyTables {
 public:
  Table mac_reg() const override;
  Table phy_reg() const override;
  Table agc_tab() const override;
  Table radioa() const override;
  Table radiob() const override;
};

std::unique_ptr<Jaguar2PhyTables> make_jaguar2_phy_tables(ChipVariant variant);

}  // namespace jaguar2
