#pragma once
// Bulk-IN transfers of 16,384 bytes kept posted on endpoint 0x84 and handed
// out strictly in the order they were posted, whatever order they complete
// in: the reader the host runs the chip's stream with. Events are handled
// on the caller's thread inside its waits, on the clock seam.

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace sim::emu {

class InOrderReader {
 public:
  static constexpr int kBytes = 16384;

  struct Done {
    uint8_t const* data = nullptr;
    int length = 0;
    int status = 0;
  };

  InOrderReader(libusb_device_handle* handle, libusb_context* ctx, size_t count);
  ~InOrderReader();
  InOrderReader(InOrderReader const&) = delete;
  InOrderReader& operator=(InOrderReader const&) = delete;

  // Posts the transfers; at least 64 posted and out of memory: keeps those.
  // Throws on other failures.
  void start();
  size_t posted() const { return slots_.size(); }

  // The head of the posting order once it completed, without taking it;
  // false when it did not within timeout_ms. With nothing posted it makes
  // one pass of event handling (the device learns that nothing is posted)
  // and answers false.
  bool next(Done& done, unsigned timeout_ms);
  // Takes the head off and posts its transfer again at the tail (or keeps
  // it back: a reader that stops posting).
  void consume(bool repost = true);
  // Posts again the transfers kept back.
  void repost_held();
  size_t held() const { return held_.size(); }

  // Drops whatever arrives within ms.
  void drain(unsigned ms);
  // Cancels what is in flight; what the bus does not give back within
  // about a second is left to free itself when it completes.
  void stop();

 private:
  struct Slot {
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    bool busy = false;
  };
  static void LIBUSB_CALL callback(libusb_transfer* t);
  void submit(size_t index);
  void events(unsigned timeout_ms);

  libusb_device_handle* handle_;
  libusb_context* ctx_;
  size_t count_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::deque<size_t> order_;
  std::deque<size_t> held_;
};

}  // namespace sim::emu
