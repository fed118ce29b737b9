/*
 * Pins the values a default-constructed DeviceConfig holds, then checks that an environment
 * variable leaves one of them alone and that a copy outlives its source. The tests share no
 * objects, but the environment test changes process-wide state and takes its variable away again
 * before it checks.
 */
#include "driver/device_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using quarnell::DeviceConfig;

// Each default is compared with a literal, so a changed default has to be changed here too. A row
// written with ! accepts whatever converts to false; for csi_mask, which the copy test
// dereferences, that means no text at all.
TEST(DeviceConfig, Defaults) {
  const DeviceConfig c;
  // The condition is already evaluated when the row is built, and the name serves only the failure
  // message, so nothing ties the two together but care in writing the row.
  struct Row {
    const char* field;
    bool holds;
  };
  // A new field needs its row added by hand, as nothing here notices a missing one. Watch the
  // defaults that are not zero or false, such as tx.reg_640 at 128, tuning.igi_floor at 0x35 and
  // usb.zero_copy_rx. The rx.mode row checks both the enumerator and its number, so reordering the
  // enum so that kAsync is no longer 0 fails as well.
  const Row rows[] = {
      {"rx.accept_errored", !c.rx.accept_errored},
      {"rx.filter_map1_off", !c.rx.filter_map1_off},
      {"rx.own_addr_only", !c.rx.own_addr_only},
      {"rx.enable_with_tx", !c.rx.enable_with_tx},
      {"rx.csi_mask", !c.rx.csi_mask},
      {"rx.nbi", !c.rx.nbi},
      {"rx.spare_text", !c.rx.spare_text},
      {"rx.reserved", !c.rx.reserved},
      {"rx.buffer_bytes", !c.rx.buffer_bytes},
      {"rx.mode", c.rx.mode == quarnell::RxMode::kAsync && uint8_t(c.rx.mode) == 0},
      {"rx.spare_buffers", c.rx.spare_buffers == 0},
      {"rx.pool_exhaust", uint8_t(c.rx.pool_exhaust) == 0},
      {"rx.stats_period_ms", !c.rx.stats_period_ms},
      {"rx.phy_status", c.rx.phy_status},
      {"rx.energy_probe", !c.rx.energy_probe},
      {"rx.initial_igi", !c.rx.initial_igi},
      {"rx.ack_responder", !c.rx.ack_responder},
      {"tx.queue_select", !c.tx.queue_select},
      {"tx.timeout_ms", !c.tx.timeout_ms},
      {"tx.no_timeout_long", !c.tx.no_timeout_long},
      {"tx.power_index", !c.tx.power_index},
      {"tx.rf_bw", !c.tx.rf_bw},
      {"tx.cw_tone", !c.tx.cw_tone},
      {"tx.retry_limit", c.tx.retry_limit == 0},
      {"tx.reg_640", c.tx.reg_640 == 128},
      {"tx.frame_option", !c.tx.frame_option},
      {"tx.data_on_be", !c.tx.data_on_be},
      {"tx.be_fast_retry", !c.tx.be_fast_retry},
      {"tx.ac_lifetime_us", c.tx.ac_lifetime_us == 0},
      {"tx.agg_max", c.tx.agg_max == 0},
      {"tx.report", c.tx.report == 0},
      {"tx.ampdu", !c.tx.ampdu},
      {"bf.sounder", !c.bf.sounder},
      {"bf.self_mac", !c.bf.self_mac},
      {"bf.beamformer", !c.bf.beamformer},
      {"bf.mu", !c.bf.mu},
      {"bf.txbf_peer", !c.bf.txbf_peer},
      {"tx.desc_option", c.tx.desc_option == 0},
      {"tuning.skip_iqk", !c.tuning.skip_iqk},
      {"tuning.skip_tx_power", !c.tuning.skip_tx_power},
      {"tuning.skip_txgapk", !c.tuning.skip_txgapk},
      {"tuning.skip_trx_reassert", !c.tuning.skip_trx_reassert},
      {"tuning.skip_bf_rfe_init", !c.tuning.skip_bf_rfe_init},
      {"tuning.skip_coex", !c.tuning.skip_coex},
      {"tuning.j3_runtime_thread", !c.tuning.j3_runtime_thread},
      {"tuning.no_dig", !c.tuning.no_dig},
      {"tuning.thermal_tracking", !c.tuning.thermal_tracking},
      {"tuning.fw_retune", c.tuning.fw_retune == 0},
      {"tuning.reserved", c.tuning.reserved == 1},
      {"tuning.fw_table_offload", c.tuning.fw_table_offload == 0},
      {"tuning.cca_mode", !c.tuning.cca_mode},
      {"tuning.igi_floor", c.tuning.igi_floor == 0x35},
      {"tuning.tx_power_step_index", c.tuning.tx_power_step_index == 4},
      {"tuning.rfe_type", !c.tuning.rfe_type},
      {"tuning.nb_dac", !c.tuning.nb_dac},
      {"tuning.nb_adc", !c.tuning.nb_adc},
      {"tuning.xtal_cap", !c.tuning.xtal_cap},
      {"cfo.track", !c.cfo.track},
      {"tuning.reserved2", !c.tuning.reserved2},
      {"tuning.dpdt_route", c.tuning.dpdt_route == 0},
      {"tuning.reserved3", c.tuning.reserved3},
      {"debug.dump_canary", !c.debug.dump_canary},
      {"debug.bb_dump", !c.debug.bb_dump},
      {"debug.efuse_option", c.debug.efuse_option == 0},
      {"debug.trace_writes", !c.debug.trace_writes},
      {"debug.hop_prof", c.debug.hop_prof == 0},
      {"debug.gain_tables", !c.debug.gain_tables},
      {"debug.replay_path", c.debug.replay_path.empty()},
      {"tx.desc_overrides", !c.tx.desc_overrides.queue_select && !c.tx.desc_overrides.rate_id &&
                                !c.tx.desc_overrides.agg_max && !c.tx.desc_overrides.retry_limit &&
                                c.tx.desc_overrides.agg_density == 0},
      {"usb.lock_dir", c.usb.lock_dir.empty()},
      {"usb.zero_copy_rx", c.usb.zero_copy_rx},
      {"usb.reserved", !c.usb.reserved},
      {"usb.spare_text", !c.usb.spare_text},
      {"usb.reserved_flag", c.usb.reserved_flag},
  };
  // EXPECT rather than ASSERT keeps the loop going, so one run names every field that is off.
  for (const auto& row : rows) EXPECT_TRUE(row.holds) << row.field;
}

TEST(DeviceConfig, ReadsNoEnvironment) {
  // Set before the object is built, because a constructor that looked at the environment would do
  // so then. The value 5 differs from the default 0, so reading it would show.
  ASSERT_EQ(setenv("WSDR_FW_TABLE_OFLD", "5", 1), 0);
  const DeviceConfig c;
  // The object already exists, so the variable can go before the check; this way it does not reach
  // later tests in the same process even when the check fails.
  unsetenv("WSDR_FW_TABLE_OFLD");
  EXPECT_EQ(c.tuning.fw_table_offload, 0);
}

TEST(DeviceConfig, CopyOwnsItsTexts) {
  // Held on the heap so that the source can be destroyed while the copy lives on.
  auto source = std::make_unique<DeviceConfig>();
  // At 112 characters the text is too long for the usual in-place string storage, so a copy that
  // merely pointed at the source's text would be left with freed memory.
  source->rx.csi_mask = "5745-5765/2," + std::string(100, '9');
  source->usb.spare_text = "spare";
  source->debug.replay_path = "/tmp/replay.txt";
  source->tx.reg_640 = 300;  // stored as given; the bring-up clamps it
  const DeviceConfig copy = *source;
  // Destroying the source before the comparisons is the point of the test; with it still alive, a
  // shared text would pass unnoticed.
  source.reset();
  // ASSERT, because the next line dereferences the text.
  ASSERT_TRUE(copy.rx.csi_mask);
  EXPECT_EQ(*copy.rx.csi_mask, "5745-5765/2," + std::string(100, '9'));
  EXPECT_EQ(copy.usb.spare_text, "spare");
  EXPECT_EQ(copy.debug.replay_path, "/tmp/replay.txt");
  EXPECT_EQ(copy.tx.reg_640, 300);
}

}  // namespace
