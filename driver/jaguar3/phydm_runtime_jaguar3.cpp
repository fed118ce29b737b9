#include "driver/jaguar3/phydm_runtime_jaguar3.h"

namespace jaguar3 {

PhydmRuntimeJaguar3::PhydmRuntimeJaguar3(RtlAdapter a, std::shared_ptr<Logger> l)
    : adapter(std::move(a)), logger(std::move(l)) {}

// For now the least forms of the tuning steps: they touch nothing.
uint8_t PhydmRuntimeJaguar3::get_igi() { return 0; }
void PhydmRuntimeJaguar3::set_igi(uint8_t) {}
void PhydmRuntimeJaguar3::set_igi_floor(uint8_t, uint8_t) {}
PhydmRuntimeJaguar3::FaStats PhydmRuntimeJaguar3::fa_statistics_and_reset() { return {}; }
void PhydmRuntimeJaguar3::dig(const FaStats&, bool) {}
void PhydmRuntimeJaguar3::cck_pd(const FaStats&) {}
void PhydmRuntimeJaguar3::edcca(uint8_t) {}
void PhydmRuntimeJaguar3::tick(uint8_t, bool, bool) {}

}  // namespace jaguar3
