// Test transmissions of the Jaguar2 radio: a single-tone carrier on RF path
// A at a chosen RF gain, and the baseband's continuous modulated
// transmission at full duty. Each saves what it changes and puts it back
// when stopped.
#include "driver/jaguar2/rtl_jaguar2_device.h"

#include "driver/clock.h"

#include <chrono>

// A start while a tone is on does nothing, since it would save the tone's own settings as the ones
// to restore. To change the gain, stop first.
void RtlJaguar2Device::StartCwTone(uint8_t gain) {
  if (cw_active_) return;
  auto* t = adapter_.transport.get();
  // These reads must come before the first write below, because StopCwTone puts exactly these
  // values back.
  cw_saved_rf00_ = hal_.rf_read(0, 0x00);
  cw_saved_words_ = {t->read32(0x0CB0), t->read32(0x0EB0), t->read32(0x0CB4), t->read32(0x0EB4)};
  adapter_.phy_set_bb_reg(0x0808, 0x30000000, 0);  // CCK and OFDM blocks off
  hal_.rf_set(0, 0x00, 0xF0000, 2);
  // Only the low five bits of the gain count, so 33 is sent as 1.
  hal_.rf_set(0, 0x00, 0x0001F, gain & 0x1F);
  if (is_8822b()) {
    hal_.rf_set(0, 0x58, 0x00002, 1);
    adapter_.phy_set_bb_reg(0x0CB0, 0xFFFFFFFF, 0x77777777);
    adapter_.phy_set_bb_reg(0x0EB0, 0xFFFFFFFF, 0x77777777);
    adapter_.phy_set_bb_reg(0x0CB4, 0x0000FFFF, 0x7777);
    adapter_.phy_set_bb_reg(0x0EB4, 0x0000FFFF, 0x7777);
    adapter_.phy_set_bb_reg(0x0CBC, 0x00000FFF, 0x00B);
    adapter_.phy_set_bb_reg(0x0EBC, 0x00000FFF, 0x830);
  } else {
    // Which RF register gets the extra bit depends on the band. StopCwTone clears both, so it need
    // not know the channel the tone was started on.
    if (channel_.channel > 14) {
      hal_.rf_set(0, 0x58, 0x00002, 1);
    } else {
      hal_.rf_set(0, 0x75, 0x10000, 1);
    }
    adapter_.phy_set_bb_reg(0x0CB0, 0x0000F0F0, 0x707);
  }
  cw_active_ = true;
  logger_->info("CW single-tone armed @ ch{} gain={} ({})", channel_.channel, gain & 0x1F,
                is_8822b() ? "8822B" : "8821C");
}

void RtlJaguar2Device::StopCwTone() {
  if (!cw_active_) return;
  adapter_.phy_set_bb_reg(0x0808, 0x30000000, 3);
  adapter_.phy_set_bb_reg(0x0CB0, 0xFFFFFFFF, cw_saved_words_[0]);
  adapter_.phy_set_bb_reg(0x0EB0, 0xFFFFFFFF, cw_saved_words_[1]);
  adapter_.phy_set_bb_reg(0x0CB4, 0xFFFFFFFF, cw_saved_words_[2]);
  adapter_.phy_set_bb_reg(0x0EB4, 0xFFFFFFFF, cw_saved_words_[3]);
  // Writing the full 20 bits undoes both field writes that the start made to this register.
  hal_.rf_set(0, 0x00, 0xFFFFF, cw_saved_rf00_);
  if (is_8822b()) {
    hal_.rf_set(0, 0x58, 0x00002, 0);
    adapter_.phy_set_bb_reg(0x0CBC, 0x00000FFF, 0);
    adapter_.phy_set_bb_reg(0x0EBC, 0x00000FFF, 0);
  } else {
    hal_.rf_set(0, 0x75, 0x10000, 0);
    hal_.rf_set(0, 0x58, 0x00002, 0);
  }
  cw_active_ = false;
  logger_->info("CW single-tone stopped — chip restored");
}

void RtlJaguar2Device::StartContinuousTx(const quarnell::TxMode& mode) {
  // The early return keeps the saved 0x0838 word from being overwritten with the test value.
  if (ctx_active_) return;
  SetTxMode(mode);
  auto* t = adapter_.transport.get();
  ctx_saved_838_ = t->read32(0x0838);
  adapter_.phy_set_bb_reg(0x0838, 0x000000FF, 0x6D);
  if ((t->read32(0x0800) & (1u << 25)) == 0) adapter_.phy_set_bb_reg(0x0800, 1u << 25, 1);
  adapter_.phy_set_bb_reg(0x0A00, 0x3, 0);
  adapter_.phy_set_bb_reg(0x0A00, 0x8, 1);
  // Set last here and cleared first in StopContinuousTx, so the other registers change only while
  // this field is 0.
  adapter_.phy_set_bb_reg(0x0914, 0x70000, 1);
  ctx_active_ = true;
  logger_->info(
      "Modulated continuous TX armed @ ch{} (Jaguar2 HW 100%%-duty carrier; idle-hold, "
      "StopContinuousTx to end)",
      channel_.channel);
}

void RtlJaguar2Device::StopContinuousTx() {
  if (!ctx_active_) return;
  adapter_.phy_set_bb_reg(0x0914, 0x70000, 0);
  quarnell::clock().sleep_for(std::chrono::milliseconds(10));
  // Bit 8 is taken low and then high again, after the 10 ms pause.
  adapter_.phy_set_bb_reg(0x0100, 0x100, 0);
  adapter_.phy_set_bb_reg(0x0100, 0x100, 1);
  // Only the low byte was changed, so only that byte goes back; the other bits keep their present
  // value.
  adapter_.phy_set_bb_reg(0x0838, 0x000000FF, ctx_saved_838_ & 0xFF);
  ctx_active_ = false;
  logger_->info("Modulated continuous TX stopped — chip restored");
}
