/*
 * Builds the object from moved-in handles and a copied configuration, and resets the fast retune's
 * state so the next register hop rereads and rewrites everything it caches.
 */
#include "driver/jaguar3/radio_management_jaguar3.h"

namespace jaguar3 {

RadioManagementJaguar3::RadioManagementJaguar3(RtlAdapter a, std::shared_ptr<Logger> l,
                                               ChipVariant v, const quarnell::DeviceConfig& c)
    : adapter(std::move(a)), config(c), logger(std::move(l)), variant(v) {}

void RadioManagementJaguar3::invalidate_fast_caches() {
  sco_cache = -1;
  dfir_cache = -1;
  agc_cache = -1;
  snapshot_valid = false;
  fw_pending_central = 0;
  rxbb_applied = false;
}

}  // namespace jaguar3
