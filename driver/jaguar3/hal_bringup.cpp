// The HAL's bring-up: power sequences, chip version, the system, MAC and
// PHY initialisation in timed stages, the IQ calibration with its retries,
// the host-to-chip command boxes and the de-initialisation.

#include "driver/jaguar3/hal_jaguar3.h"
#include "driver/jaguar3/init_timer.h"
#include "driver/jaguar3/pause.h"
#include "driver/jaguar3/phy_table_loader.h"
#include "driver/jaguar3/pwr_seq.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace jaguar3 {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Polls one power-sequence row; true when the chip answered within the
// budget.
bool poll_row(RtlAdapter& adapter, const PwrCfg& row, uint32_t max_polls) {
  for (uint32_t i = 0; i < max_polls; ++i) {
    if ((adapter.transport->read8(row.address) & row.mask) == (row.value & row.mask)) return true;
    if (i + 1 < max_polls) pause(adapter, microseconds(10));
  }
  return false;
}

// The row's register written with the row's bits under its mask.
void write_row(RtlAdapter& adapter, const PwrCfg& row) {
  const uint8_t old = adapter.transport->read8(row.address);
  adapter.rtw_write<uint8_t>(row.address, uint8_t((old & ~row.mask) | (row.value & row.mask)));
}

// The timer's transfer count: only a USB transport counts control
// transfers the way the records mean them.
std::function<uint64_t()> xfer_counter(const RtlAdapter& adapter) {
  if (!adapter.transport->is_usb()) return {};
  auto t = adapter.transport;
  return [t] { return t->ctrl_xfers(); };
}

// A calibration call, tried three times in all: the first two failures are
// taken for USB read glitches and retried 200 ms later; the third goes to
// the caller.
template <typename Call>
void with_glitch_retries(RtlAdapter& adapter, Logger& logger, const char* what, Call call) {
  for (int attempt = 1;; ++attempt) {
    try {
      call();
      return;
    } catch (const std::exception& e) {
      if (attempt >= 3) throw;
      logger.error("Jaguar3 {}: USB read glitch ({}) — retry {}/{}", what, e.what(), attempt, 2);
      pause(adapter, milliseconds(200));
    }
  }
}

}  // namespace

void run_pwr_seq(RtlAdapter& adapter, const PwrCfg* rows, uint32_t max_polls,
                 bool throw_on_timeout) {
  for (const PwrCfg* row = rows; row->cmd != PwrCfg::kEnd; ++row) {
    if (row->cmd == PwrCfg::kWrite) {
      write_row(adapter, *row);
      continue;
    }
    if (row->cmd != PwrCfg::kPoll) continue;
    if (poll_row(adapter, *row, max_polls)) continue;
    if (!adapter.transport->is_usb()) {
      // A PCIe chip that slept through the poll is woken by a pulse of
      // REG 0x04 bit 3, then gets the same budget again.
      const uint8_t v = adapter.transport->read8(0x0004);
      adapter.rtw_write<uint8_t>(0x0004, uint8_t(v | 0x08));
      adapter.rtw_write<uint8_t>(0x0004, uint8_t(v & 0xF7));
      if (poll_row(adapter, *row, max_polls)) continue;
    }
    if (throw_on_timeout) throw std::runtime_error("Jaguar3: power-on poll timeout (chip not responding)");
  }
}

void HalJaguar3::power_off() {
  run_pwr_seq(adapter, kPwrOff8822cUsb, 2000, false);
  logger->info("Jaguar3: power-off (card-disable) sequence applied");
}

void HalJaguar3::power_on() {
  power_off();
  run_pwr_seq(adapter, kPwrOn8822cUsb, 5000, true);
  logger->info("Jaguar3: power-on sequence complete (card active)");
}

void HalJaguar3::read_chip_version() {
  const uint32_t v = adapter.transport->read32(0x00F0);
  const uint8_t cut = uint8_t((v >> 12) & 0x0F);
  uint8_t foundry = uint8_t((v >> 18) & 0x03);
  if (foundry == 3) foundry = 0;
  const bool two_by_two = (v >> 27) & 1;
  const bool test_chip = (v >> 23) & 1;
  chip_version = {cut, foundry, uint8_t(two_by_two), uint8_t(test_chip)};
  phy_ctx.cut = cut;
  static constexpr const char* kFoundry[3] = {"TSMC", "SMIC", "UMC"};
  logger->info("Jaguar3 chip: 8822C cut={} ({}{}) {} (SYS_CFG1=0x{:08x})", cut, kFoundry[foundry],
               test_chip ? ",test" : "", two_by_two ? "2T2R" : "1T1R", v);
}

void HalJaguar3::apply_bb_rf_agc_tables(InitTimer* timer) {
  const auto lap = [timer](const char* stage) {
    if (timer) timer->lap(stage);
  };
  const auto load = [this](const char* name, const PhyTable& table,
                           const PhyTableLoaderJaguar3::Writer& writer) {
    if (!PhyTableLoaderJaguar3::Load(table.first, table.second, phy_ctx, writer)) {
      logger->error("Jaguar3: PHY table {} has no variant for cut={} rfe=0x{:02x} — skipped", name,
                    phy_ctx.cut, phy_ctx.rfe);
    }
  };
  const auto bb_writer = [this](uint32_t address, uint32_t value) {
    write_bb(adapter, address, value);
  };

  const PhyTable phy_reg = tables->phy_reg();
  logger->info("Jaguar3: applying BB phy_reg table ({} words)", phy_reg.second);
  load("phy_reg", phy_reg, bb_writer);
  lap("table_phy_reg");

  const PhyTable agc = tables->agc_tab();
  logger->info("Jaguar3: applying AGC table ({} words)", agc.second);
  load("agc_tab", agc, bb_writer);
  lap("table_agc");

  adapter.phy_set_bb_reg(0x1C90, 0x100, 0);
  const PhyTable ra = tables->radioa();
  const PhyTable rb = tables->radiob();
  logger->info("Jaguar3: applying RF radioA ({} words) + radioB ({} words)", ra.second, rb.second);
  load("radioa", ra, [this](uint32_t r, uint32_t v) { write_rf(adapter, 0x3C00, r, v); });
  load("radiob", rb, [this](uint32_t r, uint32_t v) { write_rf(adapter, 0x4C00, r, v); });
  adapter.phy_set_bb_reg(0x1C90, 0x100, 1);
  adapter.phy_set_bb_reg(0x1830, 1u << 29, 1);
  adapter.phy_set_bb_reg(0x4130, 1u << 29, 1);
  lap("table_rf_ab");
  logger->info("Jaguar3: BB/AGC/RF tables applied");
}

void write_rf(RtlAdapter& adapter, uint16_t base, uint32_t reg, uint32_t value) {
  switch (reg) {
    case 0x00:
      adapter.rtw_write<uint32_t>(base == 0x3C00 ? 0x1808 : 0x4108, value & 0xFFFFF);
      return;
    case 0xFE:
      return pause(adapter, microseconds(100));
    case 0xFFE:
      return pause(adapter, milliseconds(50));
    case 0xFFFF:
      return pause(adapter, microseconds(1));
    default:
      // Only the register's low byte selects the window word.
      adapter.rtw_write<uint32_t>(uint16_t(base + 4 * (reg & 0xFF)), value & 0xFFFFF);
  }
}

void HalJaguar3::run_iqk(SelectedChannel sc) {
  if (config.tuning.skip_iqk) {
    logger->info("Jaguar3: IQK SKIPPED (tuning.skip_iqk debug)");
  } else {
    with_glitch_retries(adapter, *logger, "IQK",
                        [&] { rfk->phy_iq_calibrate(sc.width, sc.channel); });
  }
  // The calibration paused TX; release it.
  adapter.rtw_write<uint16_t>(0x0522, 0);
}

void HalJaguar3::send_h2c_raw(uint32_t word0, uint32_t word1) {
  const uint8_t box = h2c_seq & 3;
  // A box the firmware has not emptied after 30 looks is written anyway:
  // the command matters more than the one it may overwrite.
  for (int i = 0; i < 30; ++i) {
    if ((adapter.transport->read8(0x01CC) & (1u << box)) == 0) break;
    if (i + 1 < 30) pause(adapter, microseconds(100));
  }
  // word0 last: its write hands the box to the firmware.
  adapter.rtw_write<uint32_t>(uint16_t(0x01F0 + 4 * box), word1);
  adapter.rtw_write<uint32_t>(uint16_t(0x01D0 + 4 * box), word0);
  h2c_seq = uint8_t((h2c_seq + 1) & 3);
}

void HalJaguar3::fw_update_wl_phy_info() { send_h2c_raw(0x00006458, 0); }

void HalJaguar3::fw_set_pwr_mode_active() { send_h2c_raw(0x01000020, 0x00000C00); }

void HalJaguar3::rtw_hal_deinit() {
  logger->info("Jaguar3: clean de-init (stop TRX + card-disable)");
  adapter.rtw_write<uint16_t>(0x0100, 0);
  adapter.rtw_write<uint32_t>(0x0608, 0);
  power_off();
}

const char* HalJaguar3::rtw_hal_init(SelectedChannel sc) {
  auto transport = adapter.transport;
  InitTimer timer(logger, "j3hal", xfer_counter(adapter), [transport] { transport->flush_writes(); });
  const bool usb = transport->is_usb();

  transport->hci_setup();
  if (!usb) mac_init.pcie_link_cfg();
  mac_init.pre_init_system_cfg();
  timer.lap("pre_init_system_cfg");

  power_on();
  timer.lap("power_on");

  read_chip_version();
  timer.lap("chip_version");

  cache_efuse_8822e();
  timer.lap("efuse_cache");

  if (is_8822e() && efuse_cached) rfk->set_pwr_track_ctx(efuse_map[0xD0], efuse_map[0xD1], sc.channel);
  uint8_t rfe = read_efuse_rfe_type();
  if (is_8822e() && rfe == 0) rfe = 21;
  phy_ctx.rfe = rfe;
  logger->info("Jaguar3: rfe_type=0x{:02x}", rfe);
  timer.lap("efuse_rfe");

  if (!usb) mac_init.pcie_intf_cfg(chip_version[0], phy_ctx.rfe);
  mac_init.init_system_cfg(sc.width, chip_version[0]);
  timer.lap("init_system_cfg");

  if (!fw.download_default_firmware()) {
    static constexpr const char* kText = "Jaguar3: firmware download FAILED (structured)";
    logger->error("{}", kText);
    return kText;
  }
  logger->info("Jaguar3: firmware booted (structured)");
  timer.lap("dlfw");

  if (!mac_init.init_mac_cfg(sc.width)) {
    static constexpr const char* kText = "Jaguar3: init_mac_cfg FAILED (structured)";
    logger->error("{}", kText);
    return kText;
  }
  timer.lap("init_mac_cfg");

  fw.rsvd_boundary = mac_init.rsvd_boundary;
  if (usb) mac_init.init_usb_cfg();
  mac_init.enable_bb_rf(true);
  timer.lap("usb_cfg_bbrf");

  apply_bb_rf_agc_tables(&timer);

  config_pa_bias_8822e();
  timer.lap("pa_bias");
  config_phydm_parameter_init();
  timer.lap("phydm_param_init");
  init_rfk();
  timer.lap("rfk_init");

  with_glitch_retries(adapter, *logger, "DACK", [&] { rfk->dac_calibrate(); });
  timer.lap("dack");

  bf_init();
  monitor_rx_cfg();
  enable_tx_path();
  timer.lap("bf_rx_tx_cfg");

  timer.total();
  logger->info("Jaguar3: bring-up complete");
  return nullptr;
}

}  // namespace jaguar3
