// The bring-up steps that depend on the adapter's board and on the
// configuration rather than on the chip: the RTL8822E antenna-switch
// routing with its front-end pin multiplexing, the access-category queue
// options and the register replay file.

#include "driver/jaguar3/replay_wseq.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace {

// One pin of the external front end: the rows that switch its other
// functions off and the wanted one on (the last), then its GPIO rows
// (set: value non-zero, clear: 0).
struct PinRow {
  uint8_t reg;
  uint8_t mask;
  uint8_t value;
};
struct EfemPin {
  const char* name;
  PinRow mux[11];
  int mux_rows;
  PinRow gpio[3];
  int gpio_rows;
};

constexpr EfemPin kEfemFuncs[6] = {
    {"RFE_CTRL_3/GPIO3",
     {{0x66, 0x04, 0x04}, {0x4F, 0x40, 0x40}, {0x41, 0x02, 0x00}, {0x41, 0x04, 0x04}, {0x40, 0x03, 0x01},
      {0x40, 0x03, 0x02}, {0x40, 0x03, 0x03}, {0x4F, 0x04, 0x04}, {0x42, 0x01, 0x01}, {0x42, 0x01, 0x01}},
     10,
     {{0x43, 0x80, 0}, {0x67, 0x10, 1}},
     2},
    {"RFE_CTRL_5/GPIO14", {{0x4E, 0x40, 0x40}, {0x4F, 0x40, 0x40}, {0x40, 0x04, 0x04}}, 3, {{0x3F, 0x04, 1}}, 1},
    {"RFE_CTRL_7/EECS", {{0x67, 0x02, 0x02}, {0x40, 0x08, 0x08}}, 2, {}, 0},
    {"RFE_CTRL_8/GPIO4",
     {{0x66, 0x10, 0x10}, {0x42, 0x08, 0x08}, {0x67, 0x01, 0x01}, {0x65, 0x80, 0x80}, {0x73, 0x08, 0x08},
      {0x40, 0x03, 0x01}, {0x40, 0x03, 0x02}, {0x40, 0x03, 0x03}, {0x4E, 0x80, 0x80}, {0x42, 0x02, 0x02},
      {0x42, 0x02, 0x02}},
     11,
     {{0x43, 0x04, 1}, {0x4F, 0x01, 1}},
     2},
    {"RFE_CTRL_9/GPIO13",
     {{0x4E, 0x40, 0x40}, {0x4F, 0x40, 0x40}, {0x4E, 0x80, 0x80}, {0x42, 0x02, 0x02}, {0x42, 0x02, 0x02}},
     5,
     {{0x43, 0x08, 0}, {0x43, 0x10, 1}, {0x4F, 0x01, 1}},
     3},
    {"RFE_CTRL_11/GPIO2",
     {{0x66, 0x04, 0x04}, {0x4F, 0x40, 0x40}, {0x41, 0x02, 0x00}, {0x41, 0x04, 0x04}, {0x40, 0x03, 0x01},
      {0x40, 0x03, 0x02}, {0x40, 0x03, 0x03}, {0x40, 0x04, 0x04}},
     8,
     {{0x3F, 0x01, 0}},
     1},
};

}  // namespace

void RtlJaguar3Device::efem_pinmux_8822e() {
  auto& t = *adapter.transport;
  for (const EfemPin& pin : kEfemFuncs) {
    for (int i = 0; i < pin.mux_rows; ++i) {
      const PinRow& row = pin.mux[i];
      // Every function but the last is switched off by writing the
      // complement of its value.
      const uint8_t x = i + 1 == pin.mux_rows ? row.value : uint8_t(~row.value);
      const uint8_t old = t.read8(row.reg);
      adapter.rtw_write<uint8_t>(row.reg, uint8_t((old & ~row.mask) | (x & row.mask)));
    }
    for (int i = 0; i < pin.gpio_rows; ++i) {
      const PinRow& row = pin.gpio[i];
      const uint8_t old = t.read8(row.reg);
      adapter.rtw_write<uint8_t>(row.reg, row.value ? uint8_t(old | row.mask) : uint8_t(old & ~row.mask));
    }
  }
  logger->info(
      "Jaguar3(8822e): eFEM pin-mux applied (RFE_CTRL 3/5/7/8/9/11 -> RFE engine; DPDT under "
      "hardware TX/RX control)");
}

void RtlJaguar3Device::apply_dpdt_route_8822e() {
  if (variant != jaguar3::ChipVariant::kRtl8822e) return;
  const uint8_t mode = config.tuning.dpdt_route;
  if (mode == 3) {
    logger->warn("Jaguar3(8822e): DPDT/eFEM pin-mux SKIPPED");
    return;
  }
  auto& t = *adapter.transport;
  if (mode == 0) {
    const uint8_t rfe = hal.phy_ctx.rfe;
    if (rfe >= 21 && rfe <= 24) {
      efem_pinmux_8822e();
    } else {
      logger->warn("Jaguar3(8822e): eFEM pin-mux SKIPPED — rfe_type={} not in 21..24", rfe);
    }
  } else {
    const uint32_t v = t.read32(0x004C);
    const uint32_t w = mode == 2 ? v | 0x01000000 : (v & 0xFEBFFFFF) | 0x01000000;
    adapter.rtw_write<uint32_t>(0x004C, w);
    logger->warn("Jaguar3(8822e): DPDT legacy write mode={} (0x4c was 0x{:08x})",
                 mode == 2 ? "bit24" : "legacy", v);
  }
  const uint32_t r64 = t.read32(0x0064);
  if ((r64 & 0x30000000) != 0x30000000) adapter.rtw_write<uint32_t>(0x0064, r64 | 0x30000000);
}

void RtlJaguar3Device::apply_ac_tx_queue_knobs() {
  const uint32_t lifetime_us = config.tx.ac_lifetime_us;
  if (lifetime_us != 0 && adapter.usb.bulk_out.size() < 3) {
    logger->warn(
        "Jaguar3: tx.ac_lifetime_us does not reach DATA with fewer than three bulk-OUT endpoints "
        "(DATA stays on MGMT)");
  }
  bool ok = true;
  auto& t = *adapter.transport;
  if (config.tx.be_fast_retry) {
    // AIFS and ECWmin kept, ECWmax set equal to ECWmin, no TXOP limit.
    const uint32_t v = t.read32(0x0508);
    ok &= adapter.rtw_write<uint32_t>(0x0508, (v & 0x0FFF) | ((v << 4) & 0xF000));
  }
  if (lifetime_us != 0) {
    // 256 us units, rounded up, in 64 bits so that the largest lifetimes
    // do not wrap to nothing.
    const uint64_t units = std::min<uint64_t>((uint64_t(lifetime_us) + 255) / 256, 0xFFFF);
    ok &= adapter.rtw_write<uint32_t>(0x04C0, uint32_t(units | units << 16));
    ok &= adapter.rtw_write<uint8_t>(0x0426, uint8_t(t.read8(0x0426) | 0x0F));
  }
  if (!ok) throw std::runtime_error("Jaguar3: AC-queue options could not be set");
}

void RtlJaguar3Device::apply_replay_wseq() {
  const std::string& path = config.debug.replay_path;
  if (path.empty()) return;
  std::ifstream file(path);
  if (!file) {
    logger->error("replay_wseq: cannot open {}", path);
    return;
  }
  jaguar3::ReplayReader reader(file);
  jaguar3::ReplayWrite w;
  uint64_t count = 0;
  while (reader.next(w)) {
    jaguar3::apply_replay_write(adapter, w);
    if (++count % 1000 == 0) logger->info("replay_wseq: {} writes applied", count);
  }
  logger->info("replay_wseq: DONE — {} writes from {}", count, path);
}
