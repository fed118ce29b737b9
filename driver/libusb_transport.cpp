// Construction, endpoint discovery, synchronous register access and
// destruction of the USB transport.

#include "driver/libusb_transport.h"

#include "driver/clock.h"
#include "driver/device_session.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <string>

namespace quarnell {

namespace {

// Finds the bulk endpoints of the Wi-Fi interface at construction and then serves register reads
// and writes as vendor control requests. An access first tries the pipelined path while a write
// batch has it switched on, and falls back to a blocking transfer when that path declines or
// fails. Blocking outcomes of the 8, 16 and 32-bit accesses feed one failure counter, which a
// success resets and which latches the adapter as unresponsive. Failed reads of those widths
// throw, while failed writes return false and, inside an open batch, also count towards the batch
// verdict. The destructor reaps pipelining slots before it quiesces transmission, so the handle
// and context must still be open then.
constexpr uint8_t kVendorRequest = 5;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;
// A register operation failing this many times in a row marks the adapter
// unresponsive for good.
constexpr int kFailuresToGiveUp = 8;

// Emits the lowest byte first whatever the host's byte order, so uint16_t 0x1234 becomes 34 12.
// Widening to 64 bits before the shift keeps narrow types clear of integer promotion to a signed
// int.
template <typename T>
void to_le(T v, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = uint8_t(uint64_t(v) >> (8 * i));
}
template <typename T>
T from_le(const uint8_t* in) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(in[i]) << (8 * i);
  return T(v);
}

}  // namespace

// Discovery runs in the body because it needs handle_ and logger_ already initialised.
UsbTransport::UsbTransport(libusb_device_handle* handle, std::shared_ptr<Logger> logger,
                           libusb_context* context, std::shared_ptr<UsbDeviceLock> lock,
                           bool zero_copy_rx, RxMode rx_mode, int spare_buffers,
                           int rx_stats_period_ms, PoolExhaust pool_exhaust,
                           bool no_timeout_long)
    : handle_(handle),
      logger_(std::move(logger)),
      context_(context),
      lock_(std::move(lock)),
      zero_copy_rx_(zero_copy_rx),
      rx_mode_(rx_mode),
      spare_buffers_(spare_buffers),
      rx_stats_period_ms_(rx_stats_period_ms),
      pool_exhaust_(pool_exhaust),
      no_timeout_long_(no_timeout_long) {
  discover_endpoints();
  valid_ = true;
}

// Walks the configurations until one contains the Wi-Fi interface, takes the endpoints of that
// interface's first alternate setting and stops there. When nothing matches or the handle is null,
// bulk_out_ stays empty, min_out_packet_ stays 0 and bulk_in_ keeps its default of 0x81.
void UsbTransport::discover_endpoints() {
  libusb_device* dev = handle_ ? libusb_get_device(handle_) : nullptr;
  libusb_device_descriptor dd{};
  if (dev && libusb_get_device_descriptor(dev, &dd) == 0) {
    vid_ = dd.idVendor;
    pid_ = dd.idProduct;
    logger_->info("USB device {:04x}:{:04x}", vid_, pid_);
  }
  speed_ = dev ? libusb_get_device_speed(dev) : 0;
  const char* speed_text = quarnell::speed_str(speed_);
  logger_->info("Running USB bus at {}", speed_text ? speed_text : "UNKNOWN");

  if (!dev || libusb_get_device_descriptor(dev, &dd) != 0) return;
  const int wifi = find_wifi_interface(handle_);
  for (int c = 0; c < dd.bNumConfigurations; ++c) {
    libusb_config_descriptor* cfg = nullptr;
    // A configuration whose descriptor can't be read is skipped rather than ending the search.
    // Once a descriptor has been obtained, both ways out of the loop body must free it.
    if (libusb_get_config_descriptor(dev, uint8_t(c), &cfg) != 0 || !cfg) continue;
    const libusb_interface_descriptor* alt = nullptr;
    for (int i = 0; i < cfg->bNumInterfaces && cfg->interface; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      if (itf.num_altsetting >= 1 && itf.altsetting &&
          itf.altsetting[0].bInterfaceNumber == wifi) {
        alt = &itf.altsetting[0];
        break;
      }
    }
    if (!alt) {
      libusb_free_config_descriptor(cfg);
      continue;
    }
    logger_->info("selected USB interface {}", wifi);
    bool have_in = false;
    for (int e = 0; e < alt->bNumEndpoints && alt->endpoint; ++e) {
      const libusb_endpoint_descriptor& ep = alt->endpoint[e];
      const bool bulk =
          (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
      const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
      logger_->info("endpoint[{}]: addr=0x{:X} attrs=0x{:X} bulk={} in={}", e,
                    ep.bEndpointAddress, ep.bmAttributes, bulk, in);
      if (!bulk) continue;
      if (!in) {
        bulk_out_.push_back(ep.bEndpointAddress);
        // Bits 11-12 of the size field count extra transactions, not bytes.
        const uint16_t size = ep.wMaxPacketSize & 0x7FF;
        // A size of 0 is ignored, since 0 in min_out_packet_ means "none found yet". A size field
        // of 0x0A00 is masked to 512, and with endpoints of 512 and 64 bytes the result is 64.
        if (size != 0 && (min_out_packet_ == 0 || size < min_out_packet_)) min_out_packet_ = size;
      } else if (!have_in) {
        have_in = true;
        bulk_in_ = ep.bEndpointAddress;
        logger_->info("selected bulk IN endpoint: 0x{:X}", bulk_in_);
      }
    }
    if (!bulk_out_.empty()) {
      std::string list;
      // Each entry takes five characters plus the terminator, which fits in eight bytes.
      char one[8];
      for (uint8_t a : bulk_out_) {
        std::snprintf(one, sizeof one, "0x%02X ", a);
        list += one;
      }
      logger_->info("bulk OUT endpoints: {}", list);
    }
    if (have_in) {
      // Clearing the halt also resets the endpoint's data toggle, so reception doesn't start out
      // of step after an earlier user of the device. A failure here is logged and otherwise
      // ignored.
      const int rc = libusb_clear_halt(handle_, bulk_in_);
      logger_->info("libusb_clear_halt(bulk IN 0x{:X}) rc={}", bulk_in_, rc);
    }
    libusb_free_config_descriptor(cfg);
    break;
  }
}

// Slots go first because reaping them pumps libusb events through the context. The error is logged
// before quiesce_tx() runs, while the in-flight count still shows what the owner left behind.
UsbTransport::~UsbTransport() {
  release_slots();
  if (!tx_quiesced_.load() && tx_in_flight_.load() > 0) {
    logger_->error(
        "USB transport destroyed with TX in flight — the owner should quiesce (IRadio::Stop) and "
        "release the device BEFORE libusb_close/libusb_exit; see the teardown order of the device "
        "session");
  }
  quiesce_tx();
}

UsbInfo UsbTransport::usb_info() const {
  UsbInfo info;
  info.valid = valid_;
  info.speed = speed_;
  info.vid = vid_;
  info.pid = pid_;
  info.bulk_in = bulk_in_;
  info.bulk_out = bulk_out_;
  return info;
}

// The counters are loaded one by one, so a snapshot taken during transmission can mix moments. A
// momentarily negative in-flight count is reported as 0.
TxStats UsbTransport::tx_stats() const {
  TxStats s;
  s.submitted = tx_submitted_.load();
  s.failed = tx_failed_.load();
  const int in_flight = tx_in_flight_.load();
  s.in_flight = in_flight < 0 ? 0 : in_flight;
  s.last_error = tx_last_error_.load();
  s.last_timeout = tx_last_timeout_.load();
  return s;
}

// ------------------------------------------------- synchronous registers

int UsbTransport::control(uint8_t request_type, uint16_t value, uint16_t index, uint8_t* data,
                          uint16_t length) {
  ctrl_xfers_.fetch_add(1, std::memory_order_relaxed);
  return libusb_control_transfer(handle_, request_type, kVendorRequest, value, index, data, length,
                                 kCtrlTimeoutMs);
}

// Called once per failed blocking operation, not once per attempt. Seven failures in a row only
// count; the eighth latches unresponsive_. A device that has left the bus latches it at once,
// since waiting for more failures would gain nothing.
void UsbTransport::ctrl_failed(int rc) {
  if (unresponsive_) return;
  if (rc != LIBUSB_ERROR_NO_DEVICE) {
    ++failures_;
    if (failures_ < kFailuresToGiveUp) return;
  }
  unresponsive_ = true;
  logger_->error("USB: adapter not responding ({}, {} failures in a row): giving up on it",
                 libusb_error_name(rc), failures_);
}

template <typename T>
T UsbTransport::read_reg(uint16_t address) {
  constexpr int width = int(sizeof(T));
  uint8_t buf[4] = {};
  if (pipelining_.load(std::memory_order_acquire)) {
    // Success on this path leaves failures_ untouched; that counter follows blocking transfers.
    if (async_read(address, 0, buf, width)) return from_le<T>(buf);
    logger_->error("rtw_read({:04x}) pipelined failed; reading synchronously", address);
  }
  // Tested after the pipelined attempt, so that a latched adapter costs no further blocking
  // timeouts or retries.
  if (unresponsive_) throw RegisterReadError(RegisterReadError::kNotResponding);

  int rc = control(kVendorIn, address, 0, buf, width);
  if (rc == width) {
    failures_ = 0;
    return from_le<T>(buf);
  }
  if (rc != LIBUSB_ERROR_NO_DEVICE) {
    logger_->warn("rtw_read({:04x}) failed: {} ({}), retrying", address, libusb_error_name(rc), rc);
    static constexpr int kGapMs[] = {1, 5, 20, 100};
    for (int retry = 1; retry <= 4; ++retry) {
      clock().sleep_for(std::chrono::milliseconds(kGapMs[retry - 1]));
      rc = control(kVendorIn, address, 0, buf, width);
      if (rc == width) {
        logger_->warn("rtw_read({:04x}) ok on retry {}", address, retry);
        failures_ = 0;
        return from_le<T>(buf);
      }
      // Retrying can't bring back a device that has gone, so the remaining delays are skipped.
      if (rc == LIBUSB_ERROR_NO_DEVICE) break;
    }
  }
  logger_->error("rtw_read({:04x}), sizeof(T) = {}, rc = {} ({})", address, width, rc,
                 rc < 0 ? libusb_error_name(rc) : "short read");
  ctrl_failed(rc);
  throw RegisterReadError(RegisterReadError::kFailed);
}

// The template body lives here while the inline read8, read16 and read32 in the header call it
// from other translation units. Without these instantiations those callers would not link.
template uint8_t UsbTransport::read_reg<uint8_t>(uint16_t);
template uint16_t UsbTransport::read_reg<uint16_t>(uint16_t);
template uint32_t UsbTransport::read_reg<uint32_t>(uint16_t);

// True from the pipelined path means the write was queued, not that it arrived; its outcome is
// known when the outermost batch ends. If queuing fails, the write is sent synchronously and its
// own result decides. length must not exceed the four bytes of buf. Writes are not retried here.
bool UsbTransport::write_reg(uint16_t address, const uint8_t* data, int length) {
  if (pipelining_.load(std::memory_order_acquire) && async_write(address, 0, data, length))
    return true;
  if (unresponsive_) return false;
  uint8_t buf[4];
  std::memcpy(buf, data, size_t(length));
  const int rc = control(kVendorOut, address, 0, buf, uint16_t(length));
  if (rc == length) {
    failures_ = 0;
    return true;
  }
  ctrl_failed(rc);
  // Tests batch_open_ rather than pipelining_, so a batch running synchronously, for instance
  // because no slots could be allocated, still reports this failure at its end.
  if (batch_open_) pool_->failed_in_batch.fetch_add(1);
  return false;
}

bool UsbTransport::write8(uint16_t address, uint8_t value) {
  uint8_t b[1];
  to_le(value, b);
  return write_reg(address, b, 1);
}
bool UsbTransport::write16(uint16_t address, uint16_t value) {
  uint8_t b[2];
  to_le(value, b);
  return write_reg(address, b, 2);
}
bool UsbTransport::write32(uint16_t address, uint32_t value) {
  uint8_t b[4];
  to_le(value, b);
  return write_reg(address, b, 4);
}

// Carries a 32-bit address by splitting it over the request: 0x00011234 sends 0x1234 as the value
// and 0x0001 as the index. The 16-bit accessors send index 0.
bool UsbTransport::write32_wide(uint32_t address, uint32_t value) {
  uint8_t b[4];
  to_le(value, b);
  const uint16_t lo = uint16_t(address & 0xFFFF), hi = uint16_t(address >> 16);
  if (pipelining_.load(std::memory_order_acquire) && async_write(lo, hi, b, 4)) return true;
  const int rc = control(kVendorOut, lo, hi, b, 4);
  if (rc == 4) return true;
  if (batch_open_) pool_->failed_in_batch.fetch_add(1);
  return false;
}

// Unlike read_reg this does not throw or retry: a failed blocking read gives 0xFFFFFFFF, which a
// caller can't tell from a register that really holds all ones.
uint32_t UsbTransport::read32_wide(uint32_t address) {
  uint8_t b[4] = {};
  const uint16_t lo = uint16_t(address & 0xFFFF), hi = uint16_t(address >> 16);
  if (pipelining_.load(std::memory_order_acquire)) {
    if (async_read(lo, hi, b, 4)) return from_le<uint32_t>(b);
    logger_->error("USB: pipelined read32_wide(0x{:05x}) failed; reading synchronously", address);
  }
  if (control(kVendorIn, lo, hi, b, 4) != 4) return 0xFFFFFFFFu;
  return from_le<uint32_t>(b);
}

// Blocks until the transfer ends, and its failure shows in the return value without entering the
// batch verdict. A batch owner must check both.
bool UsbTransport::write_bytes(uint16_t address, const uint8_t* data, size_t length) {
  // wLength is 16 bits: a longer block would wrap and write only its start.
  if (length > std::numeric_limits<uint16_t>::max()) return false;
  ctrl_xfers_.fetch_add(1, std::memory_order_relaxed);
  // Register writes queued earlier are drained first, so that the block doesn't overtake them.
  flush_writes();
  const int rc = libusb_control_transfer(handle_, kVendorOut, kVendorRequest, address, 0,
                                         const_cast<uint8_t*>(data), uint16_t(length),
                                         kCtrlTimeoutMs);
  return rc >= 0 && size_t(rc) == length;
}

}  // namespace quarnell
