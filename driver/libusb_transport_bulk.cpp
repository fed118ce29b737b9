// Bulk transfers of the USB transport: for now only the synchronous send
// that the firmware download needs. The receive loops and the asynchronous
// sends are not carried yet and answer as unsupported.

#include "driver/libusb_transport.h"

#include <cstdint>

namespace quarnell {

bool UsbTransport::tx_async(uint8_t, const uint8_t*, size_t, uint32_t) { return false; }

int UsbTransport::tx_sync(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) {
  flush_writes();
  if (length > size_t(INT32_MAX)) return LIBUSB_ERROR_INVALID_PARAM;
  int sent = 0;
  // libusb's bulk call takes a non-const buffer but only reads from it
  // on an OUT endpoint.
  const int rc = libusb_bulk_transfer(handle_, endpoint, const_cast<uint8_t*>(data), int(length),
                                      &sent, unsigned(timeout_ms < 0 ? 0 : timeout_ms));
  return rc < 0 ? rc : sent;
}

int UsbTransport::tx_sync_data(uint8_t, const uint8_t*, size_t, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

void UsbTransport::rx_loop(int, int, RxData, RxStop) { flush_writes(); }

int UsbTransport::rx_raw(uint8_t*, int, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }

int UsbTransport::clear_halt(uint8_t endpoint) { return libusb_clear_halt(handle_, endpoint); }

void UsbTransport::quiesce_tx() { tx_quiesced_.store(true); }

}  // namespace quarnell
