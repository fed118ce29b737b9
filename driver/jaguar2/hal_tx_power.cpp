// The HAL's TX-power operations: the efuse map is read once and cached for
// the HAL's life; the register writes are the TX-power core's.
#include "driver/jaguar2/hal_jaguar2.h"

namespace jaguar2 {

void HalJaguar2::apply_tx_power(uint8_t channel, uint8_t width, uint8_t, int offset,
                                const quarnell::TxRateDiffsQdb* diffs) {
  if (channel == 0) return;
  txpwr_report.clamped_low = false;
  txpwr_report.clamped_high = false;
  efuse_logical_byte(0);  // loads the map when it is not cached
  TxAgcWriter writer(adapter, *logger, txpwr_report);
  if (is_8822b()) {
    writer.apply_8822b(efuse_map, channel, width, offset, diffs);
  } else {
    writer.apply_8821c(efuse_map, channel, width, offset, diffs);
  }
}

void HalJaguar2::set_tx_power_flat(uint8_t index) {
  TxAgcWriter(adapter, *logger, txpwr_report).set_tx_power_flat(index);
}

void HalJaguar2::write_txagc_diffs(uint16_t base, int anchor, const quarnell::TxRateDiffsQdb& diffs,
                                   int offset, bool skip_cck, bool two_ss) {
  TxAgcWriter(adapter, *logger, txpwr_report)
      .write_txagc_diffs(base, anchor, diffs, offset, skip_cck, two_ss);
}

}  // namespace jaguar2
