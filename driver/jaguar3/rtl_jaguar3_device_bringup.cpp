// The bring-up of the Jaguar3 radio: InitWrite (the staged, pipelined
// bring-up to a tuned monitor channel), Init (its receive-side sibling)
// and Stop.

#include "driver/beamformee.h"
#include "driver/clock.h"
#include "driver/jaguar3/init_timer.h"
#include "driver/jaguar3/pause.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

uint8_t bw_code_of(ChannelWidth_t width) {
  return width == CHANNEL_WIDTH_40 ? 1 : width == CHANNEL_WIDTH_80 ? 2 : 0;
}

bool is_wide(ChannelWidth_t width) {
  return width == CHANNEL_WIDTH_40 || width == CHANNEL_WIDTH_80;
}

// The address a beamformee answers on; the chip's sounding set-up is
// built around it.
constexpr quarnell::MacAddr kBeamformeeMac = {0x00, 0xe0, 0x4c, 0x88, 0x22, 0xce};

}  // namespace

// Tunes, calibrates, then tunes again if the first width was narrower than the wanted one. An
// RTL8822C asked for 80 MHz is tuned to 20, calibrated at 20 and retuned to 80; an RTL8822E asked
// for 80 is tuned once and calibrated there. InitWrite and Init both call it after rtw_hal_init()
// has succeeded.
void RtlJaguar3Device::bring_up_channel(SelectedChannel sc, InitTimer* timer, bool for_rx) {
  const auto lap = [timer](const char* stage) {
    if (timer) timer->lap(stage);
  };
  // The RTL8822C calibrates at 20 MHz and widens afterwards.
  const ChannelWidth_t first_width =
      variant == jaguar3::ChipVariant::kRtl8822c && is_wide(sc.width) ? CHANNEL_WIDTH_20
                                                                        : sc.width;
  radio_mgmt.set_channel_bwmode(sc.channel, sc.primary_offset, first_width);
  lap("set_channel");

  // The calibration must be told the width the radio is tuned to at this moment, which is not
  // always the requested one.
  SelectedChannel calibrated = sc;
  calibrated.width = first_width;
  hal.run_iqk(calibrated);
  lap("iqk");

  if (first_width != sc.width) radio_mgmt.set_channel_bwmode(sc.channel, sc.primary_offset, sc.width);
  if (for_rx || rx_with_tx) hal.enable_rx_path();
  apply_igi_floor_locked(sc.channel, sc.width, igi_floor_armed);
  if (!for_rx) hal.dpk_force_bypass_8822e();
  hal.config_rfe(sc.channel);
  hal.config_channel_8822e(sc.channel);
  lap("rx_path_rfe_channel");
}

// InitWrite and Init clear igi_floor_armed before they tune, so even at 80 MHz a configured floor
// is passed on as 0 until something arms it.
void RtlJaguar3Device::apply_igi_floor_locked(uint8_t ch, ChannelWidth_t width, bool armed) {
  const uint8_t floor = is_wide(width) && armed ? config.tuning.igi_floor : 0;
  phydm.set_igi_floor(floor, ch);
}

// One byte per bank, bank 0 in the low one: bit 7 marks the bank as used and bits 0-6 hold its
// index, so a used index 0 (0x80) differs from an unused bank (0). Indexes 5 and 3 give 0x8385.
uint16_t RtlJaguar3Device::txpkt_bank_word() const {
  uint16_t word = 0;
  const auto& b = txpkt_banks.banks;
  if (b[0].used) word |= uint16_t(0x80 | (b[0].index & 0x7F));
  if (b[1].used) word |= uint16_t((0x80 | (b[1].index & 0x7F)) << 8);
  return word;
}

// The three writes to 0x1E84 go out in this order once per bring-up; InitWrite clears
// txpkt_banks_ready because a newly initialised chip needs them again.
void RtlJaguar3Device::write_txpkt_banks() {
  if (!txpkt_banks_ready) {
    adapter.rtw_write<uint32_t>(0x1E84, 0x41000000);
    adapter.rtw_write<uint32_t>(0x1E84, 0x80000000);
    adapter.rtw_write<uint32_t>(0x1E84, 0);
    txpkt_banks_ready = true;
  }
  const uint16_t word = txpkt_bank_word();
  adapter.phy_set_bb_reg(0x1E70, 0xFFFF0000, word);
  // Keeps the atomic copy equal to what was just sent to the upper half of 0x1E70.
  txpkt_word = word;
}

void RtlJaguar3Device::bb_dump() {
  // The range makes 1280 lines of four registers, 5120 single reads, so this adds noticeable time
  // to a bring-up.
  for (uint32_t at = 0; at < 0x5000; at += 16) {
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = adapter.transport->read32(uint16_t(at + 4 * i));
    logger->info("BBDUMP 0x{:04x} 0x{:08x} 0x{:08x} 0x{:08x} 0x{:08x}", at, v[0], v[1], v[2], v[3]);
  }
}

// Tries to put the tone on the air and does not throw for a std::exception from StartCwTone():
// after the last attempt it logs the error and returns, so InitWrite still goes on to close its
// batch and returns normally if that succeeds.
void RtlJaguar3Device::cw_tone_hold() {
  const bool e = variant == jaguar3::ChipVariant::kRtl8822e;
  uint32_t r40 = 0;
  uint32_t r64 = 0;
  // The pin words are computed before the tone starts and written after the attempts, whether or
  // not the tone was armed.
  if (e) {
    r40 = adapter.transport->read32(0x0040) | 0x14030008;
    r64 = adapter.transport->read32(0x0064) & 0xFDFBFFFF;
  }
  // Kept to five bits, 0 to 31; a configured 33 becomes 1.
  const uint8_t gain = uint8_t(config.tx.cw_tone.value_or(0) & 0x1F);
  // Four attempts with up to three pauses between them, so a dead link costs at least 450 ms here.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    try {
      StartCwTone(gain);
      break;
    } catch (const std::exception& ex) {
      if (attempt == 4) {
        logger->error("CW tone arm failed after retries ({})", ex.what());
        break;
      }
      logger->error("CW tone arm: USB glitch ({}) — retry {}/3", ex.what(), attempt);
      // The failed attempt may have writes still in flight; let them land
      // before the next one starts over.
      adapter.transport->flush_writes();
      jaguar3::pause(adapter, std::chrono::milliseconds(150));
    }
  }
  if (e) {
    adapter.rtw_write<uint32_t>(0x0040, r40);
    adapter.rtw_write<uint32_t>(0x0064, r64);
  }
}

// Brings the chip up for transmission in stages: reset the driver's state, end the old runtime
// thread, initialise and tune inside one write batch, then start the new thread and arm the
// optional features. Any exception after the batch opens passes through the handler at the end and
// on to the caller, with up and ready false.
void RtlJaguar3Device::InitWrite(SelectedChannel sc) {
  // A running RX loop owns the chip: refuse before anything changes.
  if (rx_running) throw std::runtime_error("Jaguar3: InitWrite while the RX loop is running — stop it first");
  {
    std::lock_guard lock(radio_state_mutex);
    nhm_busy.configured = false;
    nhm_busy.armed = false;
  }
  igi_floor_armed = false;
  {
    std::lock_guard lock(radio_state_mutex);
    busy_arm = quarnell::ChannelBusyArm{};
  }
  {
    // Taken after radio_state_mutex has been released, not inside it: the lock order puts
    // device_mutex outermost.
    std::lock_guard lock(device_mutex);
    ready = false;
    station.retire(adapter, logger, "Jaguar3");
  }
  channel = sc;
  bw_code = bw_code_of(sc.width);
  rx_with_tx = config.rx.enable_with_tx;
  // The old thread must be joined before a new one is assigned below, since assigning to a
  // joinable std::thread ends the program. It also must not touch the chip during the
  // initialisation.
  if (runtime_thread.joinable()) {
    runtime_stop = true;
    runtime_thread.join();
  }
  // Also after a Stop, which leaves the flag set: a new runtime thread
  // must not see it and end at once.
  runtime_stop = false;
  up = false;

  auto transport = adapter.transport;
  std::function<uint64_t()> xfers;
  if (transport->is_usb()) xfers = [transport] { return transport->ctrl_xfers(); };
  InitTimer timer(logger, "j3init", std::move(xfers), [transport] { transport->flush_writes(); });

  // Writes are pipelined from here on, so a failed one may show only in the result of
  // write_batch_end(). Both ways out that succeed therefore check that result.
  transport->write_batch_begin();
  bool batch_open = true;
  try {
    // A non-null result is the failure text; it becomes an exception so that it takes the same
    // clean-up path as the later steps.
    if (const char* failure = hal.rtw_hal_init(sc)) throw std::runtime_error(failure);
    rx_filters_closed = false;
    timer.lap("hal_init");

    bring_up_channel(sc, &timer, false);

    if (config.tx.cw_tone) {
      cw_tone_hold();
      // Cleared before the call, so that the handler does not close the batch a second time when
      // the result below throws.
      batch_open = false;
      if (!transport->write_batch_end()) {
        throw std::runtime_error("Jaguar3: pipelined register write(s) failed during CW-tone arm");
      }
      logger->info("Jaguar3: CW tone hold (minimal bring-up, no coex thread)");
      return;  // the timer writes "total"; up and ready stay false
    }

    {
      // The first of two full power passes; the second follows the coexistence, beamforming, CCA
      // and crystal steps.
      std::lock_guard lock(device_mutex);
      apply_tx_power_current(true);
    }
    timer.lap("txpower_pre");

    // Raised before SetCcaMode() and SetXtalCap() are called below, while ready waits for the
    // whole bring-up. Code that needs a finished radio must look at ready.
    up = true;
    hal.rfk->coex_wlan_only_init();
    timer.lap("coex_wlan_only_init");

    if (variant == jaguar3::ChipVariant::kRtl8822e) {
      // Sets bits 3, 16, 17, 26 and 28 of 0x0040 and clears bits 18 and 25 of 0x0064, leaving the
      // others as read. cw_tone_hold() applies the same masks on its own path.
      adapter.rtw_write<uint32_t>(0x0040, transport->read32(0x0040) | 0x14030008);
      adapter.rtw_write<uint32_t>(0x0064, transport->read32(0x0064) & 0xFDFBFFFF);
    }
    timer.lap("rfe_pinmux");

    hal.fw_set_pwr_mode_active();
    timer.lap("fw_pwr_mode");
    hal.send_h2c_raw(0x161, 0);
    timer.lap("fw_coex_query");
    hal.send_h2c_raw(0x60, 0);
    timer.lap("fw_coex_tdma_off");

    // A self MAC alone is enough to arm the sounder; a sounder without one leaves the address at
    // 0x0610 as it was.
    if (config.bf.sounder || config.bf.self_mac) {
      if (const auto& mac = config.bf.self_mac) {
        for (int i = 0; i < 6; ++i) adapter.rtw_write<uint8_t>(uint16_t(0x0610 + i), (*mac)[i]);
        logger->info("Jaguar3 BF sounder: self-MAC programmed to {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}",
                     (*mac)[0], (*mac)[1], (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
      }
      hal.txbf_rfmode_sounder();
      adapter.rtw_write<uint8_t>(0x0718, 0xDB);
      adapter.rtw_write<uint8_t>(0x071B, 0x50);
      adapter.rtw_write<uint16_t>(0x042C, 0);
      adapter.rtw_write<uint8_t>(0x042F, uint8_t(transport->read8(0x042F) | 0xD0));
      // Keeps the low two bits and replaces the rest: 0x9E becomes 0x62.
      adapter.rtw_write<uint8_t>(0x0717, uint8_t((transport->read8(0x0717) & 0x03) | 0x60));
      adapter.rtw_write<uint16_t>(0x0714, 0x0200);
      logger->info("Jaguar3 BF sounder armed (beamformer side)");
    }

    if (const auto& peer = config.bf.txbf_peer) {
      txbf_peer = *peer;
      for (int i = 0; i < 6; ++i) adapter.rtw_write<uint8_t>(uint16_t(0x06E4 + i), (*peer)[i]);
      adapter.rtw_write<uint16_t>(0x06F4, 0x0D09);
      // When the sounder is configured too, this replaces the 0x50 it wrote to the same register,
      // so the two blocks cannot be swapped freely.
      adapter.rtw_write<uint8_t>(0x071B, 0x70);
      // The net effect is bit 30 set and bit 12 cleared.
      adapter.rtw_write<uint32_t>(0x06DC, (transport->read32(0x06DC) & 0xBFFFEFFF) | 0x40000000);
      adapter.rtw_write<uint32_t>(0x1678, 0x550);
      // Raised after txbf_peer is filled in, so a thread that sees the atomic flag also sees the
      // whole address.
      txbf_pending = true;
      logger->info(
          "Jaguar3 BF TXBF entry configured for peer {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} — "
          "apply gates on the first CBR (needs rx.enable_with_tx)",
          (*peer)[0], (*peer)[1], (*peer)[2], (*peer)[3], (*peer)[4], (*peer)[5]);
    }

    if (!rx_with_tx) {
      adapter.rtw_write<uint16_t>(0x06A0, 0);
      adapter.rtw_write<uint16_t>(0x06A2, 0);
      adapter.rtw_write<uint16_t>(0x06A4, 0);
      rx_filters_closed = true;
    }
    if (config.tuning.cca_mode) SetCcaMode(true);
    timer.lap("filters_cca");

    if (config.tuning.xtal_cap) SetXtalCap(*config.tuning.xtal_cap);
    {
      std::lock_guard lock(device_mutex);
      apply_tx_power_current(true);
    }
    timer.lap("txpower_post");

    // The bank plan outlives a bring-up but the chip's registers do not: banks still in use are
    // written again, after the 0x1E84 sequence.
    txpkt_banks_ready = false;
    if (txpkt_banks.banks[0].used || txpkt_banks.banks[1].used) {
      write_txpkt_banks();
    } else {
      txpkt_word = 0;
    }

    apply_dpdt_route_8822e();
    // Clamped before the cast, which would turn 256 into 0; 0 itself becomes 1.
    adapter.rtw_write<uint8_t>(0x0640, uint8_t(std::clamp(config.tx.reg_640, 1, 255)));
    apply_ac_tx_queue_knobs();
    // Runs after the configured register steps, so a replayed value wins where both touch the same
    // register, and before the dump, which can then show it.
    apply_replay_wseq();
    if (config.debug.bb_dump) bb_dump();
    timer.lap("dpdt_ack_misc");

    batch_open = false;
    if (!transport->write_batch_end()) {
      throw std::runtime_error("Jaguar3: pipelined register write(s) failed during bring-up");
    }
    timer.total();

    // Started after the batch has closed, so the thread's own register traffic does not mix with
    // the pipelined bring-up.
    if (config.tuning.j3_runtime_thread) {
      runtime_thread = std::thread([this] { coex_runtime_loop(); });
    } else {
      logger->info("Jaguar3: coex/phydm runtime thread not started (tuning.j3_runtime_thread)");
    }
    if (const auto& responder = config.rx.ack_responder) {
      if (!SetAckResponder(*responder)) {
        throw std::runtime_error("Jaguar3: configured ACK responder could not be armed");
      }
    }
    if (const auto& mode = config.tx.ampdu) SetAmpduMode(*mode);
  } catch (...) {
    // Whatever failed, the batch is closed, the timing ends and the radio
    // is not up: a half brought-up chip must not be driven as a live one.
    if (batch_open) transport->write_batch_end();
    timer.total();
    up = false;
    {
      std::lock_guard lock(device_mutex);
      ready = false;
    }
    throw;
  }
  {
    std::lock_guard lock(device_mutex);
    ready = true;
  }
  logger->info("Jaguar3: ready for TX (monitor inject)");
}

// Brings the chip up for reception without a write batch or stage timing, then runs the receive
// loop on the calling thread. Failures during the bring-up reach the caller as exceptions and the
// loop is not entered.
void RtlJaguar3Device::Init(RxCallback callback, SelectedChannel sc) {
  {
    std::lock_guard lock(radio_state_mutex);
    nhm_busy.configured = false;
    nhm_busy.armed = false;
  }
  // Cleared here and not at the loop's start: a stop requested during the bring-up must still be
  // seen, which is why start_rx_loop() below gets false for clear_stop.
  rx_stop = false;
  igi_floor_armed = false;
  {
    std::lock_guard lock(radio_state_mutex);
    busy_arm = quarnell::ChannelBusyArm{};
  }
  {
    std::lock_guard lock(device_mutex);
    ready = false;
    station.retire(adapter, logger, "Jaguar3");
  }
  channel = sc;
  bw_code = bw_code_of(sc.width);
  rx_with_tx = true;

  try {
    if (const char* failure = hal.rtw_hal_init(sc)) throw std::runtime_error(failure);
    rx_filters_closed = false;
    bring_up_channel(sc, nullptr, true);
    hal.rfk->coex_wlan_only_init();
    apply_dpdt_route_8822e();
    up = true;
    if (config.tuning.xtal_cap) SetXtalCap(*config.tuning.xtal_cap);
    if (config.tuning.cca_mode) SetCcaMode(true);

    if (const auto& beamformer = config.bf.beamformer) {
      const auto& responder = config.rx.ack_responder;
      // Checked before 0x0610 is written. Without own_addr_only, or with a responder on the
      // beamformee address, both may be configured together.
      if (config.rx.own_addr_only && responder && *responder != kBeamformeeMac) {
        throw std::runtime_error(
            "Jaguar3: rx.own_addr_only cannot serve a beamformee and an ACK responder on "
            "different addresses (one MACID); give the responder the beamformee address "
            "00:e0:4c:88:22:ce");
      }
      for (int i = 0; i < 6; ++i) adapter.rtw_write<uint8_t>(uint16_t(0x0610 + i), kBeamformeeMac[i]);
      const auto& b = *beamformer;
      if (config.bf.mu) {
        quarnell::bf::arm_beamformee_mu(adapter, b.data(), quarnell::bf::kBfeeJaguar23);
        logger->info(
            "Jaguar3 BF MU-beamformee armed for beamformer {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} — "
            "beamformee MAC 00:e0:4c:88:22:ce",
            b[0], b[1], b[2], b[3], b[4], b[5]);
      } else {
        quarnell::bf::arm_beamformee(adapter, b.data(), quarnell::bf::kBfeeJaguar23);
        logger->info(
            "Jaguar3 BF beamformee armed for beamformer {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} — "
            "beamformee MAC 00:e0:4c:88:22:ce",
            b[0], b[1], b[2], b[3], b[4], b[5]);
      }
    }
    if (const auto& responder = config.rx.ack_responder) {
      if (!SetAckResponder(*responder)) {
        throw std::runtime_error("Jaguar3: configured ACK responder could not be armed");
      }
    }
    apply_ac_tx_queue_knobs();
    apply_replay_wseq();
    if (config.debug.bb_dump) bb_dump();
  } catch (...) {
    // As for InitWrite: a bring-up that did not finish leaves the radio down.
    up = false;
    throw;
  }
  {
    std::lock_guard lock(device_mutex);
    ready = true;
  }
  start_rx_loop(std::move(callback), false);
}

// Ends the runtime thread first, then drops the station state while the chip can still take
// writes, and powers down last.
void RtlJaguar3Device::Stop() {
  {
    std::lock_guard lock(radio_state_mutex);
    busy_arm = quarnell::ChannelBusyArm{};
    nhm_busy.configured = false;
    nhm_busy.armed = false;
  }
  runtime_stop = true;
  // Joined with no lock held: a thread waiting for device_mutex could otherwise never finish, and
  // Stop would hang.
  if (runtime_thread.joinable()) runtime_thread.join();
  {
    std::lock_guard lock(device_mutex);
    ready = false;
    if (station.armed()) station.clear(adapter, logger, "Jaguar3");
  }
  igi_floor_armed = false;
  // An unplugged adapter makes these writes throw; swallowing that lets Stop finish and lower up
  // all the same.
  try {
    hal.rtw_hal_deinit();
  } catch (...) {
    logger->info("Jaguar3: Stop() de-init writes failed (chip already gone?)");
  }
  // A card-disabled chip is not up: nothing gated on it may touch it.
  up = false;
}
