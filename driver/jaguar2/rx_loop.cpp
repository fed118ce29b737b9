#include "driver/jaguar2/rx_loop.h"

#include "driver/stop_flag.h"
#include "driver/tonemask.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace jaguar2 {

namespace {

constexpr int kTransfers = 8;
constexpr int kDefaultTransferBytes = 16384;
constexpr int kLeastTransferBytes = 4096;
constexpr quarnell::tonemask::Family kToneMaskFamily = 2;  // the 11ac layout, notch in both paths

}  // namespace

RxLoop::RxLoop(RtlAdapter adapter, std::shared_ptr<Logger> logger, const quarnell::DeviceConfig& config,
               ChipVariant variant, RxPath& rx, RxLoopHooks hooks)
    : adapter_(std::move(adapter)),
      logger_(logger),
      config_(config),
      variant_(variant),
      rx_(rx),
      hooks_(std::move(hooks)),
      dig_(std::move(logger)) {}

void RxLoop::start(RxPath::Callback callback, bool clear_stop) {
  if (g_quarnell_should_stop) return;
  rx_.set_callback(std::move(callback));
  if (clear_stop) {
    stop_request_ = false;
  } else if (stop_request_) {
    return;
  }
  // One loop at a time: a second start while one runs would need a second
  // DIG thread and a second ring.
  if (running_.exchange(true)) {
    logger_->warn("RtlJaguar2Device: RX loop already running — second start ignored");
    return;
  }
  struct Exit {
    RxLoop& loop;
    ~Exit() {
      loop.dig_.stop();
      loop.rx_.end_cfo_tracking();
      loop.running_ = false;
    }
  } exit{*this};

  rx_.reset_counts();
  if (!config_.tuning.no_dig) {
    dig_.start(hooks_.dig_step);
    logger_->info("RtlJaguar2Device: DIG thread started");
  }

  const SelectedChannel channel = hooks_.channel ? hooks_.channel() : SelectedChannel{};
  const char* csi = config_.rx.csi_mask ? config_.rx.csi_mask->c_str() : nullptr;
  const char* nbi = config_.rx.nbi ? config_.rx.nbi->c_str() : nullptr;
  quarnell::tonemask::apply(adapter_, logger_, kToneMaskFamily, channel, 2, csi, nbi);
  if ((csi || nbi) && variant_ != ChipVariant::kRtl8821c && hooks_.notch_in_use) hooks_.notch_in_use();

  if (config_.rx.own_addr_only) {
    try {
      const uint32_t low = adapter_.transport->read32(0x0610);
      const uint16_t high = adapter_.transport->read16(0x0614);
      if (low == 0 && high == 0) {
        logger_->warn(
            "Jaguar2: rx.own_addr_only with MACID 00:00:00:00:00:00: no unicast passes until "
            "SetAckResponder or a station or beacon arm sets an identity");
      }
    } catch (const std::exception&) {
      // Only a hint; an unreadable identity says nothing either way.
    }
  }

  logger_->info("RtlJaguar2Device: entering RX loop (ch={})", channel.channel);
  if (config_.cfo.track) rx_.begin_cfo_tracking();

  const int bytes = std::max(config_.rx.buffer_bytes.value_or(kDefaultTransferBytes), kLeastTransferBytes);
  // The data callback runs inside the transport's completion handling,
  // which must not be unwound: an exception of the caller's callback ends
  // the ring through the stop check and leaves the loop afterwards.
  std::exception_ptr failure;
  std::atomic<bool> failed{false};  // the ring may call back on a thread of its own
  adapter_.transport->rx_loop(
      bytes, kTransfers,
      [this, &failure, &failed](const uint8_t* data, int length) {
        if (failed.load(std::memory_order_acquire)) return;
        try {
          rx_.on_transfer(data, length);
        } catch (...) {
          failure = std::current_exception();
          failed.store(true, std::memory_order_release);
        }
      },
      [this, &failed] { return failed.load() || stop_request_.load() || g_quarnell_should_stop.load(); });

  dig_.stop();
  logger_->info("RtlJaguar2Device: RX loop exited ({} frames, {} reads)", rx_.descriptors(), rx_.transfers());
  if (failed.load(std::memory_order_acquire)) std::rethrow_exception(failure);
}

}  // namespace jaguar2
