// The USB form of RtlAdapter's construction, apart so that layers tested
// over another transport do not pull libusb in.

#include "driver/device_session.h"
#include "driver/libusb_transport.h"
#include "driver/rtl_adapter.h"

RtlAdapter::RtlAdapter(libusb_device_handle* handle, std::shared_ptr<Logger> log,
                       libusb_context* context, std::shared_ptr<quarnell::UsbDeviceLock> lock,
                       const quarnell::DeviceConfig& config)
    : transport(std::make_shared<quarnell::UsbTransport>(
          handle, log, context, std::move(lock), config.usb.zero_copy_rx, config.rx.mode,
          config.rx.spare_buffers, config.rx.stats_period_ms.value_or(0), config.rx.pool_exhaust,
          config.tx.no_timeout_long)),
      logger(std::move(log)) {
  init_from_transport(config);
}
