#pragma once
// UsbTransport: the transport on libusb. Register access is a vendor
// control request (5) on endpoint 0; inside write batches up to eight of them
// are in flight at once from a pool of reusable slots.
//
// The transport never opens or closes the device: the handle, the context
// and the lock are given to it and must outlive it.

#include "driver/logger.h"
#include "driver/usb_transport.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quarnell {

class UsbDeviceLock;

class UsbTransport final : public ITransport {
 public:
  static constexpr int kSlots = 8;
  static constexpr unsigned kCtrlTimeoutMs = 500;

  struct AsyncWrite;

  // Shared between the transport and every slot: a slot whose transfer can
  // no longer be reaped keeps it alive after the transport is gone.
  struct AsyncPool {
    std::mutex mutex;
    std::vector<AsyncWrite*> free;  // a stack: last returned, first taken
    std::atomic<int> in_flight{0};
    std::atomic<uint64_t> completions{0};
    std::atomic<int> failed_in_batch{0};
    std::atomic<uint64_t> generation{0};
  };

  // One pipelining slot: its transfer, the setup packet followed by at most
  // four data bytes, and its state.
  struct AsyncWrite {
    libusb_transfer* transfer = nullptr;
    uint8_t buffer[LIBUSB_CONTROL_SETUP_SIZE + 4] = {};
    std::shared_ptr<AsyncPool> pool;
    std::atomic<bool> done{false};
    std::atomic<bool> in_flight{false};
    std::atomic<bool> in_handler{false};
    std::atomic<bool> is_read{false};
    // Set when the transport went away while the transfer was in flight:
    // the completion handler then frees the slot itself.
    bool orphaned = false;  // guarded by the pool's mutex
    uint64_t generation = 0;
    int status = -1;
    int actual_length = 0;
  };

  UsbTransport(libusb_device_handle* handle, std::shared_ptr<Logger> logger,
               libusb_context* context, std::shared_ptr<UsbDeviceLock> lock, bool zero_copy_rx,
               RxMode rx_mode, int spare_buffers, int rx_stats_period_ms,
               PoolExhaust pool_exhaust, bool no_timeout_long);
  ~UsbTransport() override;
  UsbTransport(const UsbTransport&) = delete;
  UsbTransport& operator=(const UsbTransport&) = delete;

  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t address) override { return read_reg<uint8_t>(address); }
  uint16_t read16(uint16_t address) override { return read_reg<uint16_t>(address); }
  uint32_t read32(uint16_t address) override { return read_reg<uint32_t>(address); }
  bool write8(uint16_t address, uint8_t value) override;
  bool write16(uint16_t address, uint16_t value) override;
  bool write32(uint16_t address, uint32_t value) override;
  bool write_bytes(uint16_t address, const uint8_t* data, size_t length) override;
  bool write32_wide(uint32_t address, uint32_t value) override;
  uint32_t read32_wide(uint32_t address) override;
  void write_batch_begin() override;
  bool write_batch_end() override;
  void flush_writes() override;
  uint64_t ctrl_xfers() const override { return ctrl_xfers_.load(std::memory_order_relaxed); }
  bool tx_async(uint8_t endpoint, const uint8_t* data, size_t length,
                uint32_t timeout_ms) override;
  int tx_sync(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) override;
  void set_tx_sync_zlp(bool on) override { tx_sync_zlp_ = on; }
  int tx_sync_data(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) override;
  void rx_loop(int buffer_length, int transfers, RxData data, RxStop stop) override;
  int rx_raw(uint8_t* buffer, int length, int timeout_ms) override;
  void set_rx_max_wait_us(uint32_t us) override { rx_max_wait_us_ = us; }
  int clear_halt(uint8_t endpoint) override;
  void quiesce_tx() override;
  UsbInfo usb_info() const override;
  TxStats tx_stats() const override;

  const char* speed_str() const { return quarnell::speed_str(speed_); }
  // Smallest non-zero packet size among the bulk-OUT endpoints; 0 when none.
  uint16_t min_out_packet() const { return min_out_packet_; }
  bool responsive() const { return !unresponsive_; }
  int consecutive_failures() const { return failures_; }

 private:
  template <typename T>
  T read_reg(uint16_t address);
  bool write_reg(uint16_t address, const uint8_t* data, int length);
  int control(uint8_t request_type, uint16_t value, uint16_t index, uint8_t* data,
              uint16_t length);
  void ctrl_failed(int rc);
  void discover_endpoints();

  // Pipelining of register access inside write batches.
  bool make_slots();
  AsyncWrite* async_take_slot();
  bool async_submit(AsyncWrite* slot);
  bool async_write(uint16_t value, uint16_t index, const uint8_t* data, int length);
  bool async_read(uint16_t value, uint16_t index, uint8_t* out, int length);
  bool pump_once(int ms);
  bool async_wait_progress(uint64_t seen);
  void cancel_and_pump();
  void release_slots();
  static void LIBUSB_CALL async_write_cb(libusb_transfer* transfer);

  // Bulk paths (libusb_transport_bulk.cpp).
  void rx_sync_loop(int buffer_length, const RxData& on_data, const RxStop& should_stop);
  static void LIBUSB_CALL transfer_callback(libusb_transfer* transfer);

  libusb_device_handle* handle_;
  std::shared_ptr<Logger> logger_;
  libusb_context* context_;
  std::shared_ptr<UsbDeviceLock> lock_;

  bool valid_ = false;
  int speed_ = 0;
  uint16_t vid_ = 0;
  uint16_t pid_ = 0;
  uint8_t bulk_in_ = 0x81;
  std::vector<uint8_t> bulk_out_;
  uint16_t min_out_packet_ = 0;

  std::atomic<uint64_t> ctrl_xfers_{0};
  int failures_ = 0;
  bool unresponsive_ = false;

  std::atomic<bool> pipelining_{false};
  bool batch_open_ = false;
  int batch_depth_ = 0;
  std::shared_ptr<AsyncPool> pool_ = std::make_shared<AsyncPool>();
  std::vector<AsyncWrite*> slots_;
  bool slots_retired_ = false;

  // Receive and transmit options and state.
  bool zero_copy_rx_;
  RxMode rx_mode_;
  int spare_buffers_;
  int rx_stats_period_ms_;
  PoolExhaust pool_exhaust_;
  bool no_timeout_long_;
  std::atomic<uint32_t> rx_max_wait_us_{0};  // set from any thread
  std::atomic<bool> tx_sync_zlp_{false};
  std::atomic<bool> tx_quiesced_{false};
  std::atomic<uint64_t> tx_submitted_{0};
  std::atomic<uint64_t> tx_failed_{0};
  std::atomic<int> tx_in_flight_{0};
  std::atomic<int> tx_last_error_{0};
  std::atomic<bool> tx_last_timeout_{false};
  std::mutex tx_mutex_;
  std::vector<libusb_transfer*> tx_inflight_;  // guarded by tx_mutex_
  std::atomic<uint32_t> tx_wedged_{0};   // bit (endpoint & 0xF): stalled, halt to clear
  std::atomic<uint32_t> tx_cleared_{0};  // bit (endpoint & 0xF): halt cleared before the first send
  std::mutex tx_ep_mutex_[16];           // a synchronous frame and its zero-length packet
};

}  // namespace quarnell
