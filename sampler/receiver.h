#pragma once
// The chip sampler's public face: what the receiver controller sees of it.
//
// Two libraries implement this header, the real sampler (wsdr) and the
// simulated receiver (sim_receiver); a program picks one at its final link.
// That is why the Receiver keeps all of its state behind one pointer: each
// implementation defines its own record.

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Logger;  // the driver's logger; only held here, never used

namespace wsdr {

// Passed by reference with every bank to the bank callback; valid only
// during the call.
struct BankMeta {
  uint64_t seq = 0;       // bank number; counts skipped and dropped banks too
  uint32_t gen = 0;       // generation of the run that delivered the bank
  uint32_t serial = 0;    // change count when that run began
  double fs = 0;          // sample rate, 80e6 / 2^rate_sel
  double centre_hz = 0;   // hardware centre of the run
  double shift_hz = 0;    // wanted frequency minus centre_hz
  int paths = 2;
  bool jaguar3 = false;
  bool gapped = false;
  int sweep_index = -1;   // sweep step, -1 when not sweeping
  int sweep_pass = 0;
  double gain_db = -1;    // gain in force for this bank, -1 when unknown
  double age_us = 0;      // age of the bank as the stream measured it
};

// What the controller asks for; copied in and out.
struct RxSettings {
  double freq_hz = 5'180'000'000.0;  // wanted frequency
  double centre_hz = 0;              // tuned instead of freq_hz when above 0
  int rate_sel = 5;                  // rate shift: 80e6 / 2^rate_sel samples/s
  bool allow_40mhz = true;
  bool keep_chip_gain = false;       // no gain writes, gain never forces a restart
  double gain_db = 30;               // negative means 0 dB; capped at max_gain_db
  bool allow_gapped = false;         // may go below fastest_shift, to gapped_shift
  int urb_depth = 0;                 // bulk-IN transfers kept posted; 0 = default
};

// Filled by open; the values below are those before the first open.
struct RxInfo {
  uint16_t pid = 0;
  bool jaguar3 = false;
  bool usb3 = false;
  std::string chip;
  int fastest_shift = 5;   // smallest rate shift streamed without gaps
  int gapped_shift = 6;    // smallest rate shift allowed with allow_gapped
  int paths = 1;
  double max_gain_db = 0;
  double db_per_step = 1.0;
};

enum class RxState : int { closed = 0, opening = 1, starting = 2, streaming = 3, lost = 4, error = 5 };

inline const char* rx_state_name(RxState state) {
  switch (state) {
    case RxState::closed: return "closed";
    case RxState::opening: return "opening";
    case RxState::starting: return "starting";
    case RxState::streaming: return "streaming";
    case RxState::lost: return "lost";
    case RxState::error: return "error";
  }
  return "?";
}

// A snapshot taken under the receiver's mutex.
struct RxStatus {
  RxState state = RxState::closed;
  uint64_t banks = 0;             // handed to the bank callback since open
  uint64_t faults = 0;            // stream faults since open
  int channel = 0;                // centre channel of the current run
  int width_mhz = 20;
  double centre_hz = 0;
  double fs = 0;
  std::string error;              // latest error; a run's first bank clears it
  std::string last_fault;         // never cleared by a run
  uint32_t gen = 0;
  uint32_t serial = 0;            // change count when the current run began
  bool worker_alive = false;
  bool retune_pending = false;    // a change is waiting for the next run
  bool gapped = false;
  uint32_t repeated_starts = 0;
  uint64_t reopens = 0;
  uint32_t gain_retries = 0;      // counts from construction, not reset by open
  int sweep_index = -1;
  int sweep_pass = 0;
  uint64_t dropped_at_start = 0;
  uint64_t dropped_later = 0;
  uint8_t fault_reason = 0;       // 0 none, 1 wedged after a pulse, 2 too many faults
  uint64_t dma_pulses = 0;
  uint64_t stale_banks = 0;
};

// The largest generation any Receiver of this process has used, so that a
// new Receiver never repeats a generation the controller has already seen.
// Defined by the library that implements the Receiver.
extern std::atomic<uint32_t> g_gen_max;

// An open that failed; the code tells the worker a lost adapter (0) from
// other failures.
class OpenError : public std::runtime_error {
 public:
  static constexpr int kNotFound = 0;
  static constexpr int kPermission = 1;
  static constexpr int kClaim = 2;
  static constexpr int kLibusb = 3;

  OpenError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A failed register transfer; the text names the register in hex32 form.
class UsbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::string hex32(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// Adapters of another vendor that carry the RTL8812BU and stand for it.
struct UsbAlias {
  uint16_t vendor;
  uint16_t product;
  uint16_t chip_product;
};
inline constexpr std::array<UsbAlias, 3> kUsbAliases{{
    {0x2357, 0x0138, 0xB812},
    {0x2357, 0x0115, 0xB812},
    {0x2357, 0x012D, 0xB812},
}};

enum class Usb3Switch : int { not_needed = 0, unsupported = 1, already_tried = 2, requested = 3, failed = 4 };

const char* usb3_switch_name(Usb3Switch result);
// Asks an RTL8812BU (by bus and port path) to come back on USB 3, or on
// USB 2; or the adapter behind a USB device descriptor the host opened, to
// come back on USB 3. No exception leaves them; `message` is written only
// for `failed`.
Usb3Switch request_usb3(uint16_t chip_pid, int bus, const std::string& port, std::string* message,
                        bool force);
Usb3Switch request_usb2(uint16_t chip_pid, int bus, const std::string& port, std::string* message);
Usb3Switch request_usb3_fd(int fd, std::string* message);

// Channel arithmetic shared by open, set and the worker.

namespace detail {
// round(x) limited to lo..hi; NaN gives lo so that a bad number never reaches
// an integer conversion.
inline int round_limited(double x, int lo, int hi) {
  const double r = std::round(x);
  if (!(r >= lo)) return lo;
  if (r > hi) return hi;
  return static_cast<int>(r);
}
}  // namespace detail

// Centre channel number of a frequency for a channel width.
inline int channel_for(double hz, int width_mhz) {
  const double f = hz / 1e6;
  if (f < 3700) {
    const int c = detail::round_limited((f - 2407) / 5, 1, 13);
    if (std::fabs(f - (2407 + 5 * c)) > std::fabs(f - 2484)) return 14;
    return c;
  }
  int lo = 16, hi = 233;
  if (width_mhz == 40) {
    lo = 18;
    hi = 231;
  } else if (width_mhz == 80) {
    lo = 22;
    hi = 227;
  }
  return detail::round_limited((f - 5000) / 5, lo, hi);
}

struct ChannelCentre {
  int mhz = 0;
  double hz = 0;
};

inline ChannelCentre centre_of(int channel) {
  int mhz = 2407 + 5 * channel;
  if (channel == 14) {
    mhz = 2484;
  } else if (channel > 14) {
    mhz = 5000 + 5 * channel;
  }
  return {mhz, mhz * 1e6};
}

struct PrimaryChannel {
  int channel = 0;
  int offset = 0;  // position of the primary 20 MHz channel, as the driver takes it
};

inline PrimaryChannel primary_for(int channel, int width_mhz) {
  if (width_mhz == 40) {
    if (channel < 3) return {channel + 2, 2};
    return {channel - 2, 1};
  }
  if (width_mhz == 80) {
    if (channel > 6) return {channel - 6, 1};
    if (channel < 3) return {channel + 2, 3};
    return {channel - 2, 2};
  }
  return {channel, 0};
}

// The chip's gain index for a gain in dB: 80 at 0 dB, never below 28.
inline int igi_for(double gain_db, bool jaguar3) {
  const double step = jaguar3 ? 1.0 : 0.95;
  return 80 - detail::round_limited(gain_db / step, 0, 52);
}

using BankCallback = std::function<void(const uint8_t*, size_t, const BankMeta&)>;

class ReceiverWorker;
class ReceiverTestAccess;

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Logger> log);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Opens and brings up the adapter; throws on failure and leaves the
  // receiver closed.  Closes first when already open.
  void open(uint16_t pid, const RxSettings& s, int bus, const std::string& port, int fd);
  // Starts the worker, which hands every bank to cb on its own thread.
  void start(BankCallback cb);
  // Stores new settings; the worker retunes or restarts only when needed.
  void set(const RxSettings& s);
  RxSettings settings() const;
  RxStatus status() const;
  // No bank callback runs after stop returns.  Neither may be called from
  // the bank callback.
  void stop();
  void close();

  void sweep(const std::vector<double>& hz, double dwell_s, double pause_s);
  bool sweeping() const;
  void reopen();
  void set_state(RxState state, const std::string& text);

  RxInfo info;

 private:
  friend class ReceiverWorker;
  friend class ReceiverTestAccess;  // tests only

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wsdr
