#pragma once
// RtlAdapter: the small copyable handle through which every chip layer
// touches the chip. Copies share the one transport and the one Logger; the
// last copy to go releases the transport.

#include "driver/device_config.h"
#include "driver/logger.h"
#include "driver/usb_transport.h"

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace quarnell {
class UsbDeviceLock;
}

class RtlAdapter {
 public:
  // Makes the USB transport on an opened, claimed handle (the form chip
  // detection uses).
  RtlAdapter(libusb_device_handle* handle, std::shared_ptr<Logger> logger, libusb_context* context,
             std::shared_ptr<quarnell::UsbDeviceLock> lock, const quarnell::DeviceConfig& config);
  // Takes over a transport built elsewhere.
  RtlAdapter(std::shared_ptr<quarnell::ITransport> transport, std::shared_ptr<Logger> logger,
             const quarnell::DeviceConfig& config);

  // Copies the options, the transport's USB facts and the boot flags.
  void init_from_transport(const quarnell::DeviceConfig& config);

  // Register write, traced as "debug.wreg" when tracing is on.
  template <typename T>
  bool rtw_write(uint16_t address, T value);

  // Masked 32-bit baseband write: value is shifted up to the mask's lowest
  // set bit and merged in under the mask.
  bool phy_set_bb_reg(uint16_t address, uint32_t mask, uint32_t value) {
    return PHY_SetBBReg8812(address, mask, value);
  }
  bool PHY_SetBBReg8812(uint16_t address, uint32_t mask, uint32_t value);

  // Efuse byte through the control register, polling 1 ms apart for up to
  // a second; false with 0xFF when it never became ready.
  bool efuse_OneByteRead(uint16_t address, uint8_t* out);
  // Efuse byte by busy polling; stores what it read whether or not the
  // chip said ready.
  void ReadEFuseByte(uint16_t address, uint8_t* out);

  bool send_packet(const uint8_t* buffer, size_t length);
  bool send_packet_ep(uint8_t endpoint, const uint8_t* buffer, size_t length);

  void rtl8812au_hw_reset();
  void _8051Reset8812();

  std::shared_ptr<quarnell::ITransport> transport;
  std::shared_ptr<Logger> logger;
  UsbInfo usb;
  bool trace_writes = false;
  std::optional<uint8_t> out_ep_override;
  uint32_t tx_timeout_ms = 500;
  bool autoload_failed = false;
  bool boot_from_eeprom = false;
  uint8_t OutEpQueueSel = 0;
  uint8_t OutEpNumber = 0;

 private:
  void trace_write(uint16_t address, int width, uint32_t value);
  void efuse_start_read(uint16_t address);
};

template <typename T>
bool RtlAdapter::rtw_write(uint16_t address, T value) {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                    std::is_same_v<T, uint32_t>,
                "rtw_write: 8-, 16- or 32-bit registers only");
  if (trace_writes) trace_write(address, int(sizeof(T)), value);
  if constexpr (sizeof(T) == 1) {
    return transport->write8(address, value);
  } else if constexpr (sizeof(T) == 2) {
    return transport->write16(address, value);
  } else {
    return transport->write32(address, value);
  }
}
