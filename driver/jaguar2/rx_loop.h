#pragma once
// The Jaguar2 radio's own receive loop: the transport's bulk-IN ring with
// the receive path as its data callback, the DIG thread beside it, the
// configured tone masks and the CFO tracking set up at its start.

#include "driver/device_config.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/jaguar2/dig.h"
#include "driver/jaguar2/rx_path.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <atomic>
#include <functional>
#include <memory>

namespace jaguar2 {

// What the loop needs of the radio around it.
struct RxLoopHooks {
  std::function<SelectedChannel()> channel;  // the stored channel
  std::function<void()> notch_in_use;        // a tone mask was applied: the next fast retune clears it
  std::function<void()> dig_step;            // one DIG iteration (throws on a failed read)
};

class RxLoop {
 public:
  RxLoop(RtlAdapter adapter, std::shared_ptr<Logger> logger, const quarnell::DeviceConfig& config,
         ChipVariant variant, RxPath& rx, RxLoopHooks hooks);

  // Runs the loop on the calling thread until a stop is requested (or the
  // process-wide stop flag is set). clear_stop false keeps a stop requested
  // earlier: the loop then does not start. The DIG thread is joined on
  // every way out, an exception from the transport included, which then
  // goes on to the caller.
  void start(RxPath::Callback callback, bool clear_stop);

  // Seen by the transport at its next stop check.
  void request_stop() { stop_request_.store(true); }
  void clear_stop() { stop_request_.store(false); }
  bool stop_requested() const { return stop_request_.load(); }
  bool running() const { return running_.load(); }
  // Stops and joins the DIG thread (the radio's stop and destructor).
  void stop_dig() { dig_.stop(); }
  DigLoop& dig() { return dig_; }

 private:
  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  const quarnell::DeviceConfig& config_;
  ChipVariant variant_;
  RxPath& rx_;
  RxLoopHooks hooks_;
  DigLoop dig_;
  std::atomic<bool> stop_request_{false};
  std::atomic<bool> running_{false};
};

}  // namespace jaguar2
