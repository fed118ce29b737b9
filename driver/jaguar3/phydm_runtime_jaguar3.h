#pragma once
// The runtime PHY tuner of a Jaguar3 radio: false-alarm and CCA counters,
// the initial gain (IGI, shared by both paths, in BB 0x1D70 bits 0-6 and
// 8-14) steered by the false-alarm rate, the CCK packet-detection
// threshold, the energy-detect CCA thresholds and an IGI floor.

#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace jaguar3 {

class PhydmRuntimeJaguar3 {
 public:
  // One read of the counters.
  struct FaStats {
    uint32_t fa_total = 0;
    uint32_t cca_total = 0;
    uint32_t cck_fa = 0;
    bool cck_enabled = false;
  };
  // Five PD thresholds and five CS ratios of one (bandwidth, RX paths)
  // block.
  struct CckPdBlock {
    std::array<uint8_t, 5> pd{};
    std::array<uint8_t, 5> cs{};
  };

  PhydmRuntimeJaguar3(RtlAdapter adapter, std::shared_ptr<Logger> logger);

  uint8_t get_igi();
  void set_igi(uint8_t igi);
  void set_igi_floor(uint8_t floor, uint8_t channel);
  FaStats fa_statistics_and_reset();
  void dig(const FaStats& stats, bool dfs_band);
  void cck_pd(const FaStats& stats);
  void edcca(uint8_t igi);
  void tick(uint8_t channel, bool do_edcca, bool do_dig);

  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;
  int32_t dig_igi = -1;  // last IGI decided, for the change log
  uint8_t igi_floor = 0;  // 0: none
  bool cck_pd_ready = false;
  std::array<CckPdBlock, 4> cck_pd_table{};  // at 2 x bandwidth + paths
  uint32_t cck_pd_fa_ma = 0xFFFFFFFF;        // 0xFFFFFFFF: no average yet
  // Cleared by the retune before it takes the device mutex, so atomic.
  std::atomic<bool> cck_pd_applied{false};
  uint8_t cck_pd_lv = 0;
  uint8_t cck_pd_bw = 0;
  uint8_t cck_pd_paths = 0;  // RX-path index last written, plus 1
  int32_t edcca_l2h = 0x7FFF;
};

}  // namespace jaguar3
