#pragma once
// Inside the fake libusb: this process's view of the bus (one Device per
// enumeration of a device), contexts with their transfers in flight, and
// the pieces the libusb calls and the test API share. Not for code outside
// sim/usb.
//
// Locks, outermost first: Fake::mutex, then a Context's, then a Device's.
// A Device's pull lock is taken with none of them held, and held while its
// chip hands over bulk-IN frames, so that frames of two threads never
// interleave; nothing else is held while the chip works, so register access
// never waits for a chip that renders samples.

#include "driver/clock.h"
#include "sim/chip/function.h"
#include "sim/usb/bus_control.h"
#include "sim/usb/record.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sim::usb::detail {

using TimePoint = quarnell::Clock::time_point;
using Nanos = std::chrono::nanoseconds;

inline TimePoint now() { return quarnell::clock().now(); }
inline double seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Stops the program: the host did what real libusb would crash or leak on.
[[noreturn]] void misuse(char const* call, char const* what);

// Where bulk-IN bytes go: a posted transfer or a synchronous read.
struct InSink {
  uint8_t* buffer = nullptr;
  int length = 0;
  int fill = 0;
  bool started = false;  // has begun to take data
  bool done = false;
  int status = LIBUSB_TRANSFER_COMPLETED;
};

// Bulk-IN data waiting for posted transfers, in the order it came.
struct InItem {
  enum Kind : uint8_t { frame, completion, numbered } kind = frame;
  std::vector<uint8_t> bytes;
  int status = 0;
  size_t offset = 0;      // frame: bytes already handed out
  int64_t remaining = 0;  // numbered: buffers left, -1 endless
  int size = 0;           // numbered: bytes a buffer
};

// What a fault decided for one call.
struct Effect {
  bool hit = false;
  int error = 0;
  int status = -1;
  int bytes = -1;
  bool hold = false;
  bool never = false;
};

struct Transfer;

// One enumeration of a device in this process.
class Device {
 public:
  Device(DeviceRecord const& rec, std::shared_ptr<sim::chip::Function> chip, sim::chip::Link link);

  const int id;
  const int address;
  const std::shared_ptr<sim::chip::Function> chip;  // null: registers in the file
  const sim::chip::Link link;
  std::atomic<bool> gone{false};
  std::atomic<bool> faulty{false};  // some fault, latency or count is set: take the slow path
  std::atomic<uint64_t> controls{0};

  mutable std::mutex mutex;
  DeviceRecord rec;  // as last read
  UsbKnobs knobs;
  std::vector<uint64_t> seen;  // matching calls seen, per fault
  std::set<uint8_t> halted;
  std::map<uint8_t, std::deque<InItem>> in;  // fed or chip data, per IN endpoint
  bool fed = false;                          // 0x84 is fed by the test, not the chip
  uint64_t numbered = 0;                     // the next numbered buffer
  uint64_t chip_frames = 0;
  int64_t unplug_after_frames = -1;
  std::vector<OutRecord> out;
  size_t out_bytes = 0;
  bool kernel_driver = false;
  int configuration = 1;
  std::map<int, libusb_device_handle*> claims;  // interface -> handle of this process
  int release_pending = 0;                      // held transfers let go by the test
  std::mutex pull_mutex;

  // The fault that takes this call, counted under mutex.
  Effect match(Op op, int64_t addr, int endpoint);
  void reset_knobs(UsbKnobs const& k);
  // wMaxPacketSize of a bulk endpoint for cutting frames into packets.
  int packet_size(uint8_t endpoint) const;
};

// A libusb transfer with the fake's bookkeeping in front of it.
struct Transfer {
  static constexpr uint32_t kMagic = 0x7EA5F0DD;
  uint32_t magic = kMagic;
  std::atomic<bool> flying{false};
  bool cancelled = false;
  bool hold = false;   // waits for a release
  bool never = false;  // waits for a release, even when cancelled
  bool released = false;  // the test let a held transfer go
  bool is_in = false;
  int64_t timeout_deadline_ns = 0;  // 0: none
  TimePoint ready{};                // not to complete before
  int precomputed_status = 0;       // control and bulk OUT: decided at submission
  int precomputed_actual = 0;
  InSink sink;
  libusb_context* ctx = nullptr;
  std::shared_ptr<Device> device;
  Transfer* prev = nullptr;  // the context's list in submission order
  Transfer* next = nullptr;

  libusb_transfer* api();
  static Transfer* of(libusb_transfer* t);
};

// The context a call names, or the default one (made on first use).
libusb_context* context_or_default(libusb_context* ctx);

}  // namespace sim::usb::detail

struct libusb_context {
  std::mutex mutex;
  std::condition_variable wake;
  sim::usb::detail::Transfer* head = nullptr;  // in flight, oldest first
  sim::usb::detail::Transfer* tail = nullptr;
  int flying = 0;
  uint64_t pokes = 0;  // bumped, under mutex, whenever a waiting handler should look again
  int open_handles = 0;
  std::vector<libusb_device_handle*> handles;
  bool is_default = false;

  void append(sim::usb::detail::Transfer* t);
  void unlink(sim::usb::detail::Transfer* t);
};

struct libusb_device {
  std::atomic<int> refs{1};
  libusb_context* ctx = nullptr;
  std::shared_ptr<sim::usb::detail::Device> device;
  sim::usb::DeviceRecord rec;  // as the list call saw it
};

struct libusb_device_handle {
  libusb_device* dev = nullptr;
  libusb_context* ctx = nullptr;
  std::shared_ptr<sim::usb::detail::Device> device;
  bool auto_detach = false;
  std::set<int> claimed;
};

namespace sim::usb::detail {

class Fake {
 public:
  static Fake& get();

  std::mutex mutex;
  std::map<int, std::shared_ptr<Device>> devices;              // on the bus now
  std::map<int, std::shared_ptr<sim::chip::Function>> chips;   // kept across enumerations
  std::map<int, nlohmann::json> chip_blocks;
  std::string path;  // the bus file the view was read from
  TimePoint next_refresh{};
  int init_error = 0;
  std::vector<Fault> process_faults;
  nlohmann::json process_fault_source;
  std::vector<uint64_t> process_seen;
  std::set<libusb_context*> contexts;
  std::unordered_set<libusb_device_handle const*> handles;
  std::unordered_map<void const*, size_t> dev_mem;
  std::set<std::string> told;  // messages already printed
  libusb_context* default_ctx = nullptr;

  // The call log.
  std::atomic<bool> logging{false};
  std::mutex log_mutex;
  std::deque<Call> log;
  size_t log_capacity = 0;

  // Reads the bus file and brings this view up to date; answers 0, or
  // LIBUSB_ERROR_IO when the file is refused (the reason printed once).
  int refresh();
  // The same, at most every 50 ms of the clock seam.
  void refresh_if_due();
  std::shared_ptr<Device> find(int id);
  // A fault of the process-wide list.
  Effect match_process(Op op);
  void wake_all();
  void tell(std::string const& message);
  void record(Call&& call);
  bool live(libusb_device_handle const* h);
};

// update_bus on the file SIM_USB_BUS names, for the libusb calls: false
// (nothing changed) when there is no file to write or it does not parse.
bool update_file(std::function<void(nlohmann::json&)> const& change);

// The device leaves the bus (the file updated); back after back_s seconds,
// never when back_s < 0, with a new address. speed > 0 changes its speed
// for the return. The first form is for the enumeration `dev` only.
void leave(Device& dev, double back_s, int speed = 0);
void leave(int id, double back_s, int speed = 0);

// Register access as the device answers it (faults, latency, unplug count,
// the switch registers); for a submitted control transfer `effect` takes the
// fault's hold, never and status instead of sleeping the latency.
struct Setup {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};
int control(Device& dev, Setup const& setup, uint8_t* data, unsigned timeout_ms, bool async, Effect* effect);

// A bulk-OUT transfer reaching the device (recorded; to the chip).
int bulk_out(Device& dev, uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet, bool sync,
             Effect* effect);

// Fills sinks of one IN endpoint, oldest first, from what waits for it;
// stops at the first sink that is not done (it waits for more). Called with
// the device's mutex held.
void place(Device& dev, uint8_t endpoint, std::vector<InSink*> const& sinks);

// Asks the chip behind a device for bulk-IN frames for `posted` transfers.
void pull_chip(Device& dev, int posted);

uint64_t address_of(void const* p);

}  // namespace sim::usb::detail
