#pragma once
// Bulk-IN packets of endpoint 0x84 handed out strictly in the order their
// transfers were posted, whatever order libusb completes them in. It runs
// on the caller's thread: libusb events are handled inside its waits, and
// completions only clear a slot's busy flag there, so nothing is locked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace wsdr {

class InOrderReader {
 public:
  static constexpr int kTransferBytes = 16384;
  static constexpr unsigned char kEndpoint = 0x84;

  struct Slot {
    libusb_transfer* transfer = nullptr;  // owned
    std::vector<uint8_t> buffer;
    bool busy = false;  // from submission until the completion callback ran
  };
  struct Done {
    uint8_t const* data = nullptr;
    int32_t length = 0;  // actual length
    int32_t status = 0;  // libusb's transfer status
  };

  InOrderReader(libusb_device_handle* device, libusb_context* context, size_t count);
  ~InOrderReader();
  InOrderReader(InOrderReader const&) = delete;
  InOrderReader& operator=(InOrderReader const&) = delete;

  // Posts count transfers. When the system runs out of transfer memory
  // after 64 are posted, it keeps those; slots() tells how many.
  void start();
  // The head of the posting order once it completed (left at the head);
  // false when it did not within timeout_ms, or nothing is posted.
  bool next(Done& out, unsigned timeout_ms);
  // The head, just used, off the posting order; then submit() posts it again.
  void pop() { order_.pop_front(); }
  size_t head() const { return order_.front(); }
  void submit(size_t index);
  // Drops whatever arrives within ms milliseconds, posting each again.
  void drain(unsigned ms);
  // Completed, not yet consumed transfers at the head of the posting order.
  size_t completed_at_head() const;
  // Cancels and lets go of every transfer; those the stack still holds
  // after about a second are left to free themselves when they return.
  void stop();

  size_t slots() const { return slots_.size(); }
  size_t posted() const { return order_.size(); }

 private:
  static void cb(libusb_transfer* t);

  libusb_device_handle* device_;
  libusb_context* context_;
  size_t count_;
  std::vector<Slot> slots_;
  std::deque<size_t> order_;
};

}  // namespace wsdr
