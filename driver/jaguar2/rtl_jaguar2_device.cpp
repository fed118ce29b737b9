// The Jaguar2 radio: construction, bring-up, retune, the thermal-tracking
// thread and teardown.
#include "driver/jaguar2/rtl_jaguar2_device.h"

#include "driver/beamformee.h"
#include "driver/clock.h"
#include "driver/jaguar2/replay_wseq.h"
#include "driver/jaguar2/table_offload.h"
#include "driver/stop_flag.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr const char* kTag = "Jaguar2";
// Init writes this address to 0x0610-0x0615 when a beamformer is configured.
constexpr quarnell::MacAddr kBeamformeeMac = {0x00, 0xE0, 0x4C, 0x88, 0x22, 0xBB};

// Widths other than 40 and 80 MHz give 0, so 5 and 10 MHz share the code of 20 MHz.
uint8_t ccx_width_of(ChannelWidth_t w) {
  return w == CHANNEL_WIDTH_40 ? 1 : w == CHANNEL_WIDTH_80 ? 2 : 0;
}

bool narrow(ChannelWidth_t w) { return w == CHANNEL_WIDTH_5 || w == CHANNEL_WIDTH_10; }

}  // namespace

// The parts are built from the members, not from the parameters, which have been moved from by
// then. Members are initialised in the order of their declaration, so adapter_, logger_, variant_
// and config_ must be declared ahead of the parts that use them.
RtlJaguar2Device::RtlJaguar2Device(RtlAdapter adapter, std::shared_ptr<Logger> logger,
                                   jaguar2::ChipVariant variant, quarnell::DeviceConfig config)
    : adapter_(std::move(adapter)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      variant_(variant),
      hal_(adapter_, logger_, variant_, config_),
      mac_(adapter_, logger_, variant_),
      fw_(adapter_, logger_, variant_),
      ampdu_(IRadio::GetAmpduMode()) {
  rx_ = std::make_unique<jaguar2::RxPath>(
      adapter_, logger_, is_8822b() ? 2 : 1, xtal_,
      [this](const quarnell::TxReport& report) { DeliverTxReport(logger_->sink, report, "halmac"); });
  // The RX loop reaches the radio through these callbacks. They capture this, so they must not be
  // called once the device is gone.
  jaguar2::RxLoopHooks rx_hooks;
  rx_hooks.channel = [this] { return GetSelectedChannel(); };
  // The flag is the HAL's and changes under the device mutex.
  rx_hooks.notch_in_use = [this] {
    std::lock_guard lock(device_mutex_);
    hal_.notch_active = true;
  };
  rx_hooks.dig_step = [this] { hal_.dig_step(); };
  rx_loop_ = std::make_unique<jaguar2::RxLoop>(adapter_, logger_, config_, variant_, *rx_, rx_hooks);

  jaguar2::TxHooks tx_hooks;
  tx_hooks.channel = [this] { return GetSelectedChannel(); };
  tx_hooks.fast_retune = [this](uint8_t channel) { FastRetune(channel, true); };
  tx_hooks.tx_mode = [this] { return GetTxMode(); };
  tx_hooks.ampdu_mode = [this] { return GetAmpduMode(); };
  // Loaded at each call, so a changed step takes effect without building the TX path anew.
  tx_hooks.packet_power_step = [this] { return packet_power_step_.load(); };
  tx_hooks.stbc_capable = [this] { return GetTxCaps().stbc != 0; };
  tx_ = std::make_unique<jaguar2::TxPath>(adapter_, logger_, config_, variant_, tx_hooks);

  // Beacons gets the device mutex itself, so both sides can lock the same one.
  beacons_ = std::make_unique<jaguar2::Beacons>(adapter_, logger_, device_mutex_, fw_, station_);
}

// Nothing may leave the destructor, also when the adapter is gone: every
// step swallows what it meets. No bulk-OUT transfer of the radio may be
// pending once the owner releases the interface.
RtlJaguar2Device::~RtlJaguar2Device() {
  try {
    adapter_.transport->quiesce_tx();
  } catch (...) {
  }
  try {
    StopCwTone();
  } catch (...) {
  }
  try {
    // The thread has to be joined here, because destroying a std::thread that is still joinable
    // ends the program.
    stop_pwrtrack();
  } catch (...) {
  }
  try {
    stop_dig();
  } catch (...) {
  }
  try {
    pcie_quiesce();
  } catch (...) {
  }
  try {
    std::lock_guard lock(device_mutex_);
    if (station_.armed()) station_.clear(adapter_, logger_, kTag);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- bring-up

void RtlJaguar2Device::power_up(ChannelWidth_t width) {
  adapter_.transport->hci_setup();
  mac_.pre_init_system_cfg();
  hal_.power_on();
  // The version must be read before init_system_cfg, which takes the cut from it.
  hal_.read_chip_version();
  mac_.init_system_cfg(width, hal_.version.cut);
}

// Throws when the firmware has not booted after four attempts or when the MAC set-up fails. An
// incomplete PCIe PHY table or a failed table offload is only logged, and the bring-up goes on.
void RtlJaguar2Device::bring_up(SelectedChannel ch) {
  const ChannelWidth_t width = ch.width;
  // A 10 MHz request gives code 0 here for the first tuning, while power_up and init_mac_cfg still
  // get the requested width.
  const uint8_t fw_width = narrow(width) ? 0 : uint8_t(width);
  const bool usb = adapter_.transport->is_usb();

  hal_.coex_ant_band = -1;
  // pcie_quiesce does its work once per bring-up; clearing the flag arms it again.
  pcie_quiesced_ = false;

  if (!usb) {
    hal_.read_chip_version();
    // The second call runs only when the first one answers false, which makes it a single retry.
    // The cut it needs is why the version is read here, ahead of power_up.
    if (!mac_.pcie_phy_cfg(hal_.version.cut) && !mac_.pcie_phy_cfg(hal_.version.cut)) {
      logger_->warn(
          "RtlJaguar2Device: PCIe interface-PHY MDIO table incomplete after retry — continuing");
    }
  }

  power_up(width);
  bool booted = fw_.download_default_firmware();
  // A download that fails may leave the CPU or the DMA wedged: only a full
  // power cycle gives the next attempt a clean chip.
  for (int attempt = 2; !booted && attempt <= 4; ++attempt) {
    logger_->error("RtlJaguar2Device: DLFW failed — full power-cycle retry {}/{}", attempt, 4);
    power_up(width);
    booted = fw_.download_default_firmware();
  }
  if (!booted) throw std::runtime_error("RtlJaguar2Device: firmware DLFW failed");
  logger_->info("RtlJaguar2Device: firmware booted (bw={})", fw_width);

  if (!mac_.init_mac_cfg(width)) throw std::runtime_error("RtlJaguar2Device: init_mac_cfg failed");
  // Copied after init_mac_cfg and before the table offload below, which goes through fw_.
  fw_.rsvd_boundary = mac_.rsvd_boundary;
  if (usb) mac_.init_usb_cfg();
  mac_.enable_bb_rf(true);
  logger_->info("RtlJaguar2Device: MAC cfg + BB/RF enabled");

  uint8_t rfe = hal_.read_efuse_rfe();
  // A configured type replaces the efuse's. The result selects the table branches that apply and
  // is kept in rfe_type_ for later retunes.
  if (config_.tuning.rfe_type) rfe = *config_.tuning.rfe_type;
  rfe_type_ = rfe;
  mac_.send_fw_general_info(rfe, hal_.version.is_2t2r != 0, hal_.version.cut, is_8822b() ? 7 : 0);

  // Any value but 0 turns the offload on, over USB only, and bit 1 sets the last argument: 1
  // passes false, 2 and 3 pass true.
  const int offload_value = config_.tuning.fw_table_offload;
  if (offload_value != 0 && usb) {
    quarnell::HalmacCfgParam offload(jaguar2::table_offload_transport(fw_, mac_), logger_);
    hal_.apply_bb_rf_agc_tables(rfe, &offload, (offload_value & 2) != 0);
    if (offload.ok) {
      logger_->info("RtlJaguar2Device: PHY tables applied via fw offload ({} commands)",
                    offload.total);
    } else {
      logger_->warn("RtlJaguar2Device: fw table offload failed — re-applying tables direct");
      // The full set is applied again, so the result does not depend on how far the failed offload
      // got.
      hal_.apply_bb_rf_agc_tables(rfe, nullptr, false);
    }
  } else {
    hal_.apply_bb_rf_agc_tables(rfe, nullptr, false);
    logger_->info("RtlJaguar2Device: PHY tables applied");
  }

  hal_.kfree_init();
  hal_.config_trx_mode();
  hal_.set_channel_bw(ch.channel, fw_width, rfe, ch.primary_offset);
  hal_.do_lck();

  // This replaces the calibration object of an earlier bring-up. The tracking thread uses that
  // object, which is why Init and InitWrite stop the thread before they come here.
  cal_ = jaguar2::make_jaguar2_calibration(variant_, adapter_, logger_, hal_.version.cut,
                                           hal_.version.is_2t2r != 0);
  if (config_.tuning.skip_iqk) {
    logger_->info("Jaguar2: IQK SKIPPED (tuning.skip_iqk)");
  } else {
    cal_->iqk_trigger(ch.channel < 15);
  }
  if (!config_.tuning.skip_trx_reassert) {
    // This runs also when the IQK was skipped; only its own option leaves it out.
    hal_.config_trx_mode();
    logger_->info("Jaguar2: TX/RX path re-asserted post-IQK");
  }
  if (!config_.tuning.skip_bf_rfe_init) {
    if (is_8822b()) {
      hal_.rfe_init();
      hal_.bf_init();
    } else {
      hal_.bf_init_8821c();
    }
  }
  // This reads channel_ and not ch, so the caller must have stored the new channel before calling
  // bring_up, as Init and InitWrite do.
  if (!config_.tuning.skip_tx_power) apply_tx_power_current();
  if (config_.tuning.skip_coex) {
    logger_->info("Jaguar2: coex WL grant SKIPPED (tuning.skip_coex)");
  } else {
    // The sense is the reverse of iqk_trigger's argument: channel 36 gives true here and false
    // there.
    hal_.coex_wlan_only(ch.channel >= 15);
  }
  hal_.enable_rx();
  // The narrow widths are set only now, with everything else in place at 20
  // MHz.
  if (narrow(width)) hal_.set_channel_bw(ch.channel, uint8_t(width), rfe, ch.primary_offset);
  // From here on SetMonitorChannel may apply the TX power again, and pcie_quiesce has a chip to
  // shut down.
  brought_up_ = true;

  if (config_.tuning.cca_mode) SetCcaMode(true);
  // The setting is held to one byte and never 0: 0 is written as 1, and 300 as 255.
  adapter_.rtw_write<uint8_t>(0x0640, uint8_t(std::clamp(config_.tx.reg_640, 1, 255)));
  apply_ac_tx_queue_knobs();
  if (config_.tuning.xtal_cap) SetXtalCap(*config_.tuning.xtal_cap);

  if (config_.tuning.thermal_tracking && cal_) {
    // The baseline starts at the unprogrammed mark, so a read that leaves it untouched also keeps
    // tracking off.
    uint8_t thermal = 0, baseline = 0xFF;
    hal_.read_thermal(thermal, baseline);
    if (baseline == 0xFF) {
      logger_->info("Jaguar2: thermal tracking disabled (unprogrammed efuse baseline 0xBA=0xFF)");
    } else {
      // The context is set before the thread starts, so the first tracking step already has its
      // baseline and channel.
      cal_->set_pwr_track_ctx(baseline, ch.channel);
      start_pwrtrack();
    }
  }
}

// Brings the radio up for sending without starting the RX loop; Init is the counterpart that
// starts it.
void RtlJaguar2Device::InitWrite(SelectedChannel ch) {
  // One thread slot: a tracking thread of an earlier bring-up goes first.
  stop_pwrtrack();
  {
    std::lock_guard lock(radio_state_mutex);
    busy_arm = quarnell::ChannelBusyArm{};
  }
  {
    std::lock_guard lock(device_mutex_);
    // TX stays closed until all set-up below is done. An exception on the way leaves the flag
    // false.
    ready_for_tx_ = false;
    station_.retire(adapter_, logger_, kTag);
  }
  store_channel(ch);
  bring_up(ch);
  store_ccx_width(ccx_width_of(ch.width));

  if (config_.tx.power_index) SetTxPowerIndexOverride(*config_.tx.power_index);

  // Either setting arms the sounder; the address registers are written only when an address is
  // given.
  if (config_.bf.sounder || config_.bf.self_mac) {
    if (const auto& mac = config_.bf.self_mac) {
      for (int i = 0; i < 6; ++i) adapter_.rtw_write<uint8_t>(uint16_t(0x0610 + i), (*mac)[size_t(i)]);
      logger_->info(
          "Jaguar2 BF sounder: self-MAC programmed to "
          "{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
          (*mac)[0], (*mac)[1], (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
    }
    auto* t = adapter_.transport.get();
    adapter_.rtw_write<uint8_t>(0x0718, 0xDB);
    adapter_.rtw_write<uint8_t>(0x071B, 0x50);
    adapter_.rtw_write<uint16_t>(0x042C, 0);
    adapter_.rtw_write<uint8_t>(0x042F, uint8_t(t->read8(0x042F) | 0xD0));
    // The low two bits are kept and the rest replaced: 0xFF becomes 0x63.
    adapter_.rtw_write<uint8_t>(0x0717, uint8_t((t->read8(0x0717) & 0x03) | 0x60));
    adapter_.rtw_write<uint16_t>(0x0714, 0x0200);
    logger_->info("Jaguar2 BF sounder armed (beamformer side)");
  }

  if (config_.tx.cw_tone) StartCwTone(uint8_t(*config_.tx.cw_tone & 0x1F));
  if (config_.rx.ack_responder && !SetAckResponder(*config_.rx.ack_responder)) {
    throw std::runtime_error("Jaguar2: configured ACK responder could not be armed");
  }
  if (config_.tx.ampdu) SetAmpduMode(*config_.tx.ampdu);
  // Comes after the other register set-up, so where the file names the same register its write has
  // the last word.
  apply_replay_wseq();
  {
    std::lock_guard lock(device_mutex_);
    ready_for_tx_ = true;
  }
  logger_->info("Jaguar2: ready for TX (monitor inject, ch={})", ch.channel);
}

void RtlJaguar2Device::Init(RxCallback on_packet, SelectedChannel ch) {
  stop_pwrtrack();
  // Withdraws an earlier stop request, such as the one pcie_quiesce makes, before the loop is
  // started again.
  rx_loop_->clear_stop();
  {
    std::lock_guard lock(radio_state_mutex);
    busy_arm = quarnell::ChannelBusyArm{};
  }
  {
    std::lock_guard lock(device_mutex_);
    ready_for_tx_ = false;
    station_.retire(adapter_, logger_, kTag);
  }
  store_channel(ch);
  bring_up(ch);
  store_ccx_width(ccx_width_of(ch.width));

  if (const auto& bfer = config_.bf.beamformer) {
    // One MACID answers both: the beamformee's address must be the
    // responder's when only own-address frames are received.
    const auto& ack = config_.rx.ack_responder;
    if (config_.rx.own_addr_only && ack && *ack != kBeamformeeMac) {
      throw std::runtime_error(
          "Jaguar2: rx.own_addr_only cannot serve a beamformee and an ACK responder on different "
          "addresses (one MACID); give the responder the beamformee address 00:e0:4c:88:22:bb");
    }
    for (int i = 0; i < 6; ++i) {
      adapter_.rtw_write<uint8_t>(uint16_t(0x0610 + i), kBeamformeeMac[size_t(i)]);
    }
    if (config_.bf.mu) {
      quarnell::bf::arm_beamformee_mu(adapter_, bfer->data(), quarnell::bf::kBfeeJaguar23);
      logger_->info(
          "Jaguar2 BF MU-beamformee armed for beamformer "
          "{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} — beamformee MAC 00:e0:4c:88:22:bb",
          (*bfer)[0], (*bfer)[1], (*bfer)[2], (*bfer)[3], (*bfer)[4], (*bfer)[5]);
    } else {
      quarnell::bf::arm_beamformee(adapter_, bfer->data(), quarnell::bf::kBfeeJaguar23);
      logger_->info(
          "Jaguar2 BF beamformee armed for beamformer "
          "{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} — beamformee MAC 00:e0:4c:88:22:bb",
          (*bfer)[0], (*bfer)[1], (*bfer)[2], (*bfer)[3], (*bfer)[4], (*bfer)[5]);
    }
  }
  if (config_.rx.ack_responder && !SetAckResponder(*config_.rx.ack_responder)) {
    throw std::runtime_error("Jaguar2: configured ACK responder could not be armed");
  }
  apply_replay_wseq();
  if (config_.debug.bb_dump) register_dump();
  {
    std::lock_guard lock(device_mutex_);
    ready_for_tx_ = true;
  }
  // Started after ready_for_tx_ is set, so a packet callback that wants to send finds TX already
  // open.
  start_rx_loop(std::move(on_packet), false);
}

void RtlJaguar2Device::register_dump() {
  auto* t = adapter_.transport.get();
  // The end address is exclusive and a row covers 16 bytes, so the two calls below log 128 and 640
  // rows.
  auto rows = [&](uint32_t from, uint32_t to) {
    for (uint32_t a = from; a < to; a += 16) {
      const uint32_t w0 = t->read32(uint16_t(a)), w1 = t->read32(uint16_t(a + 4));
      const uint32_t w2 = t->read32(uint16_t(a + 8)), w3 = t->read32(uint16_t(a + 12));
      logger_->info("BBDUMP 0x{:04x} 0x{:08x} 0x{:08x} 0x{:08x} 0x{:08x}", a, w0, w1, w2, w3);
    }
  };
  rows(0x0000, 0x0800);
  rows(0x0800, 0x3000);
  for (uint32_t r = 0; r <= 0xFF; ++r) {
    const uint32_t a = hal_.rf_read(0, r), b = hal_.rf_read(1, r);
    logger_->info("RFDUMP 0x{:02x} A=0x{:05x} B=0x{:05x}", r, a, b);
  }
}

// ---------------------------------------------------------------- retune

void RtlJaguar2Device::SetMonitorChannel(SelectedChannel ch) {
  // The device mutex is taken before the radio-state mutex. Code that needs both must keep this
  // order, or two threads can block each other for good.
  std::lock_guard device(device_mutex_);
  std::lock_guard radio(radio_state_mutex);
  mark_ccx_disturbed(kCcxAbortRetune);
  // Stored before the power is applied below, since apply_tx_power_current looks the channel and
  // width up in channel_.
  store_channel(ch);
  hal_.set_channel_bw(ch.channel, uint8_t(ch.width), rfe_type_, ch.primary_offset);
  store_ccx_width(ccx_width_of(ch.width));
  if (brought_up_ && tx_power_setting_active()) apply_tx_power_current();
}

SelectedChannel RtlJaguar2Device::GetSelectedChannel() {
  // The copy is made under the lock, so channel, width and offset belong to the same tuning.
  std::lock_guard lock(device_mutex_);
  return channel_;
}

bool RtlJaguar2Device::tx_power_setting_active() const {
  // An override below 0 means none is set; an override of index 0 does count.
  return offset_steps_ != 0 || override_index_ >= 0 || rate_diffs_active_;
}

void RtlJaguar2Device::apply_tx_power_current() {
  const int index = override_index_;
  const int offset = offset_steps_;
  if (index >= 0) {
    // Index 60 with offset 6 gives 66, which is written as 63 and reported as clamped high. A sum
    // of exactly 63 is not reported.
    const int sum = index + offset;
    hal_.txpwr_report.clamped_low = sum < 0;
    hal_.txpwr_report.clamped_high = sum >= 64;
    hal_.set_tx_power_flat(uint8_t(std::clamp(sum, 0, 63)));
    return;
  }
  // The rate differences matter only on this path; a flat override returns before reaching it.
  hal_.apply_tx_power(channel_.channel, uint8_t(channel_.width), rfe_type_, offset,
                      rate_diffs_ ? &*rate_diffs_ : nullptr);
}

// ---------------------------------------------------------------- extras of the bring-up

void RtlJaguar2Device::apply_ac_tx_queue_knobs() {
  const auto& tx = config_.tx;
  // With all three options at rest the registers are left untouched.
  if (!tx.data_on_be && !tx.be_fast_retry && tx.ac_lifetime_us == 0) return;
  if (!is_8822b() || adapter_.usb.bulk_out.size() != 3) {
    logger_->warn(
        "Jaguar2: tx.data_on_be / be_fast_retry / ac_lifetime_us not applied: measured on the "
        "RTL8822B with three bulk-OUT endpoints only");
    return;
  }
  std::lock_guard lock(device_mutex_);
  auto* t = adapter_.transport.get();
  // A refused write throws and so fails the whole bring-up, instead of leaving the options half
  // set.
  auto must = [](bool ok) {
    if (!ok) throw std::runtime_error("Jaguar2: AC-queue options could not be set");
  };
  if (tx.be_fast_retry) {
    // Bits 12-15 take the value of bits 8-11.
    const uint32_t v = t->read32(0x0508);
    // Bits 16 and up are written as 0: 0x005EA42B becomes 0x0000442B.
    must(adapter_.rtw_write<uint32_t>(0x0508, (v & 0x0FFF) | ((v << 4) & 0xF000)));
  }
  if (tx.ac_lifetime_us != 0) {
    // 256 us units, rounded up; computed wide so that a lifetime near 2^32
    // saturates instead of wrapping.
    const uint32_t u = uint32_t(std::min<uint64_t>((uint64_t(tx.ac_lifetime_us) + 255) / 256, 0xFFFF));
    // The same 16-bit count goes into both halves: 1000 us rounds up to 4 units, giving
    // 0x00040004.
    must(adapter_.rtw_write<uint32_t>(0x04C0, u | (u << 16)));
    must(adapter_.rtw_write<uint8_t>(0x0426, uint8_t(t->read8(0x0426) | 0x0F)));
  }
}

void RtlJaguar2Device::apply_replay_wseq() {
  const std::string& path = config_.debug.replay_path;
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is logged and does not fail the bring-up.
  if (!in) {
    logger_->error("replay_wseq: cannot open {}", path);
    return;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t n = 0;
  jaguar2::replay_wseq(text, [&](const jaguar2::ReplayWrite& w) {
    switch (w.width) {
      case 1: adapter_.rtw_write<uint8_t>(w.address, uint8_t(w.value)); break;
      case 2: adapter_.rtw_write<uint16_t>(w.address, uint16_t(w.value)); break;
      // replay_wseq turns every width other than 1 and 2 into 4, so this case is always a 32-bit
      // write.
      default: adapter_.rtw_write<uint32_t>(w.address, w.value); break;
    }
    if (++n % 1000 == 0) logger_->info("replay_wseq: {} writes applied", n);
  });
  logger_->info("replay_wseq: DONE — {} writes from {}", n, path);
}

// ---------------------------------------------------------------- thermal tracking

void RtlJaguar2Device::start_pwrtrack() {
  // stop_pwrtrack leaves the flag set, so it must be cleared before the thread starts, or the loop
  // would end at once.
  thermal_stop_ = false;
  thermal_thread_ = std::thread([this] { thermal_loop(); });
  logger_->info("RtlJaguar2Device: thermal-track thread started");
}

void RtlJaguar2Device::thermal_loop() {
  quarnell::Clock& clock = quarnell::clock();
  // The first step is due at once and so runs after the first 200 ms sleep.
  auto next = clock.now();
  uint64_t failures = 0;
  while (!thermal_stop_ && !g_quarnell_should_stop) {
    // The short sleep lets a stop request be noticed in about 200 ms, although steps are 2 s
    // apart.
    clock.sleep_for(200ms);
    // Checked again after the sleep, so that a stop asked for meanwhile prevents another round of
    // register access.
    if (thermal_stop_ || g_quarnell_should_stop) break;
    if (clock.now() < next) continue;
    {
      std::lock_guard lock(device_mutex_);
      // A test transmission is not to be steered.
      if (!cw_active_ && !ctx_active_ && cal_) {
        // An exception that left the thread function would end the program, so a failed access
        // costs only this step.
        try {
          cal_->pwr_track(hal_.txpwr_report.ofdm);
        } catch (const std::exception& e) {
          // Logs the 1st, 101st, 201st failure and so on, so a dead adapter does not flood the
          // log.
          if (++failures % 100 == 1) {
            logger_->warn(
                "Jaguar2 thermal track: tick skipped after a failed register access ({}), {} so "
                "far",
                e.what(), failures);
          }
        }
      }
    }
    // Counts from the due time and not from now, so the 200 ms polling adds no drift. After a long
    // stall the missed steps are made up, one per sleep.
    next += 2s;
  }
}

void RtlJaguar2Device::stop_pwrtrack() {
  thermal_stop_ = true;
  // Must not be called with device_mutex_ held: the loop takes that mutex for each step, and the
  // join would then wait forever. With no thread running this does nothing.
  if (thermal_thread_.joinable()) thermal_thread_.join();
}

void RtlJaguar2Device::stop_dig() {
  rx_loop_->stop_dig();
}

// ---------------------------------------------------------------- teardown

void RtlJaguar2Device::pcie_quiesce() {
  // USB needs none of this, and before a completed bring-up there is nothing to shut down.
  if (adapter_.transport->is_usb() || pcie_quiesced_ || !brought_up_) return;
  rx_loop_->request_stop();
  // Waits at most 200 times 10 ms. The wait comes before the lock because the RX loop's hooks take
  // device_mutex_ and could not finish while it was held here.
  for (int i = 0; i < 200 && rx_loop_->running(); ++i) quarnell::clock().sleep_for(10ms);
  if (rx_loop_->running()) {
    logger_->warn("Jaguar2 PCIe: RX loop still running after 2 s — stopping DMA under it");
  }
  std::lock_guard lock(device_mutex_);
  try {
    adapter_.rtw_write<uint32_t>(0x0608, 0);
    adapter_.rtw_write<uint16_t>(0x0100, 0);
    hal_.power_off();
    adapter_.rtw_write<uint32_t>(0x00B0, 0);
  } catch (const std::exception& e) {
    logger_->warn("Jaguar2 PCIe: quiesce incomplete: {}", e.what());
    // The flag stays false, so a later call tries again.
    return;
  }
  pcie_quiesced_ = true;
  logger_->info("Jaguar2 PCIe: DMA quiesced (card-disable) before transport teardown");
}

// ---------------------------------------------------------------- capabilities

TxCaps RtlJaguar2Device::GetTxCaps() {
  TxCaps c;
  c.flag0 = 1;
  c.tx_streams = is_8822b() ? 2 : 1;
  // The TX path's stbc_capable hook reads this field too, so it is more than a report to the
  // caller.
  c.stbc = is_8822b() ? 1 : 0;
  c.flag3 = 1;
  c.flag4 = 1;
  c.widest_mhz = 80;
  return c;
}

quarnell::TxPowerCaps RtlJaguar2Device::GetTxPowerCaps() {
  quarnell::TxPowerCaps c;
  c.valid = true;
  // Must agree with apply_tx_power_current, which clamps to 0..63. At 2 quarter-dB a step, 63
  // steps make the 126 used as the offset limit below.
  c.max_index = 63;
  c.qdb_per_step = 2;
  c.feature_flag = 1;
  c.min_offset_qdb = -126;
  c.max_offset_qdb = 126;
  c.cap_flags = {true, true, true};
  return c;
}

AdapterCaps RtlJaguar2Device::GetAdapterCaps() {
  const bool b = is_8822b();
  const bool usb = adapter_.transport->is_usb();
  // The same condition under which apply_ac_tx_queue_knobs accepts its options; the two must
  // change together.
  const uint8_t three_eps = b && adapter_.usb.bulk_out.size() == 3 ? 1 : 0;
  AdapterCaps c;
  c.valid = 1;
  c.chip = b ? "RTL8822B" : "RTL8821C";
  c.product = b ? (usb ? "RTL8822BU/RTL8812BU" : "RTL8822BE")
                : (usb ? "RTL8811CU/RTL8821CU" : "RTL8821CE");
  c.chip_id = b ? 10 : 9;
  c.family_code = 2;
  c.chip_tag = b ? "C8822B" : "C8821C";
  c.bus = usb ? "usb" : "pcie";
  c.tx_streams = b ? 2 : 1;
  c.rx_streams = b ? 2 : 1;
  c.tx_caps = GetTxCaps();
  c.power_caps = GetTxPowerCaps();
  c.width_mask = 31;
  c.ranges = {{{true, 2412, 2484}, {true, 5080, 6165}, {true, 2412, 2484}, {true, 5180, 5825}}};
  const uint8_t b1 = b ? 1 : 0;
  c.flags_a = {1, 1, 1, b1, b1, b1, b1, 0, 1, three_eps, three_eps};
  c.packet_power_offset = {1, 6, 0, -44, 24};
  c.flags_b = {1, 1};
  const uint8_t xtal = hal_.efuse_logical_byte(0xB9);
  // An unprogrammed efuse byte reports 32, otherwise the low six bits count: 0x65 gives 37.
  c.xtal = {63, uint8_t(xtal == 0xFF ? 32 : xtal & 0x3F), true};
  c.flags_c = {0, b1, 1, 1, 1, 0, 1, 1, b1, 1};
  return c;
}
