#pragma once
// The USB transport of the driver: the interface every chip layer reaches
// the adapter through, the USB facts it found, its TX counters, and the
// receive options fixed at construction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ios>
#include <system_error>
#include <vector>

// USB facts of the opened adapter, as the transport found them.
struct UsbInfo {
  bool valid = false;
  int speed = 0;  // libusb speed code
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint8_t bulk_in = 0x81;
  std::vector<uint8_t> bulk_out;  // descriptor order
};

// Counters of the bulk-OUT path.
struct TxStats {
  uint64_t submitted = 0;
  uint64_t failed = 0;
  int in_flight = 0;  // never reported below 0
  int last_error = 0;
  bool last_timeout = false;
};

namespace quarnell {

// How the bulk-IN receive loop works.  Values beyond kSpscFat run as kAsync.
enum class RxMode : uint8_t {
  kAsync = 0,        // ring, resubmitted after the data callback
  kSync = 1,         // plain synchronous read loop
  kReorderPool = 2,  // ring, resubmitted with a spare buffer before the callback
  kSpscFat = 3,      // ring, buffers handed to a delivery thread
  kUnimplemented = 4,
};

// Mode kSpscFat when no spare buffer is free: 0 parks the transfer until the
// delivery thread returns a buffer; any other value drops the data.
enum class PoolExhaust : uint8_t {
  kPark = 0,
  kDrop = 1,
};

// libusb's speed code as the bring-up line prints it; null above 5.
inline const char* speed_str(int speed) {
  static const char* const kNames[] = {"UNKNOWN",  "1.5MBit/s",  "12MBit/s",
                                       "480MBit/s", "5000MBit/s", "10000MBit/s"};
  if (speed < 0 || speed > 5) return nullptr;
  return kNames[speed];
}

// A register read that failed for good. Callers log what() as it stands, so
// it must be exactly the driver's text: the standard library's own what()
// would append ": iostream error".
class RegisterReadError : public std::ios_base::failure {
 public:
  static constexpr const char* kFailed = "rtw_read";
  static constexpr const char* kNotResponding = "rtw_read: adapter not responding";

  explicit RegisterReadError(const char* text)
      : std::ios_base::failure(text, std::io_errc::stream), text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;  // one of the static texts above
};

// Every register access, bulk send and bulk receive of an opened adapter.
// The slot order is fixed: chip families built elsewhere call through it.
class ITransport {
 public:
  using RxData = std::function<void(const uint8_t* data, int length)>;
  using RxStop = std::function<bool()>;

  virtual ~ITransport() = default;
  virtual bool is_usb() const = 0;
  virtual uint8_t read8(uint16_t address) = 0;
  virtual uint16_t read16(uint16_t address) = 0;
  virtual uint32_t read32(uint16_t address) = 0;
  virtual bool write8(uint16_t address, uint8_t value) = 0;
  virtual bool write16(uint16_t address, uint16_t value) = 0;
  virtual bool write32(uint16_t address, uint32_t value) = 0;
  virtual bool write_bytes(uint16_t address, const uint8_t* data, size_t length) = 0;
  virtual bool write32_wide(uint32_t address, uint32_t value) = 0;
  virtual uint32_t read32_wide(uint32_t address) = 0;  // 0xFFFFFFFF on failure
  virtual void write_batch_begin() = 0;
  virtual bool write_batch_end() = 0;
  virtual void flush_writes() = 0;
  virtual uint64_t ctrl_xfers() const = 0;
  virtual bool tx_async(uint8_t endpoint, const uint8_t* data, size_t length,
                        uint32_t timeout_ms) = 0;
  virtual int tx_sync(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) = 0;
  virtual void set_tx_sync_zlp(bool on) = 0;
  virtual int tx_sync_data(uint8_t endpoint, const uint8_t* data, size_t length,
                           int timeout_ms) = 0;
  virtual void rx_loop(int buffer_length, int transfers, RxData data, RxStop stop) = 0;
  virtual int rx_raw(uint8_t* buffer, int length, int timeout_ms) = 0;
  virtual void set_rx_max_wait_us(uint32_t us) = 0;
  virtual int clear_halt(uint8_t endpoint) = 0;
  virtual void quiesce_tx() = 0;
  virtual void hci_setup() {}
  virtual bool ltr_allowed() { return true; }
  virtual UsbInfo usb_info() const = 0;
  virtual TxStats tx_stats() const = 0;
};

}  // namespace quarnell
