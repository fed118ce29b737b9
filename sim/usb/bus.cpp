/*
 * Keeps the simulated bus as JSON text in one file and guards each access with flock, so that
 * several processes can share it. Reading, replacing and changing go through Locked, which lives
 * for one operation and holds the lock until its destructor closes the descriptor. The device and
 * register helpers work on JSON in memory and take no lock; what they change reaches the file only
 * through write_bus or inside update_bus.
 */
#include "sim/usb/bus.h"

#include "driver/clock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim::usb {
namespace {

// Holds the file's lock for one read or read-change-write.
class Locked {
 public:
  // Waits until the lock is granted, retrying when a signal interrupts. Any failure leaves fd_ at
  // -1, so callers must check ok() before they read or write.
  Locked(std::string const& path, bool create, int how) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, how) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  Locked(Locked const&) = delete;
  Locked& operator=(Locked const&) = delete;

  bool ok() const { return fd_ >= 0; }

  std::string text() const {
    std::string text;
    char chunk[8192];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, size_t(n));
      at += n;
    }
    return text;
  }

  // The state, or a discarded value when the file holds text that is not
  // a JSON object (an empty file is an empty bus).
  nlohmann::json read() const {
    const std::string text = this->text();
    nlohmann::json state = nlohmann::json::object();
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
      state = nlohmann::json::parse(text, nullptr, false);
      if (!state.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // Callers can index "devices" as an array without checking it first; other keys of the object
    // stay as they were.
    if (!state.contains("devices") || !state["devices"].is_array()) state["devices"] = nlohmann::json::array();
    return state;
  }

  // Rewrites the same file in place, since the lock belongs to this open file and would not cover
  // a replacement put under the same name.
  void write(nlohmann::json const& state) const {
    const std::string text = state.dump(1);
    if (::ftruncate(fd_, 0) != 0) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += size_t(n);
    }
  }

 private:
  int fd_ = -1;
};

// Lower-case and zero-padded, so one address has one spelling: 0x00C4 becomes "0x00c4".
std::string reg_key(uint16_t addr) {
  char key[8];
  std::snprintf(key, sizeof key, "0x%04x", unsigned(addr));
  return key;
}

}  // namespace

std::string bus_path() {
  char const* path = std::getenv("SIM_USB_BUS");
  return path != nullptr ? path : "";
}

nlohmann::json read_bus(std::string const& path) {
  if (path.empty()) return nlohmann::json{{"devices", nlohmann::json::array()}};
  Locked file(path, false, LOCK_SH);
  if (!file.ok()) return nlohmann::json{{"devices", nlohmann::json::array()}};
  nlohmann::json state = file.read();
  if (state.is_discarded()) return nlohmann::json{{"devices", nlohmann::json::array()}};
  return state;
}

std::optional<std::string> read_bus_text(std::string const& path) {
  if (path.empty()) return std::nullopt;
  Locked file(path, false, LOCK_SH);
  if (!file.ok()) return std::nullopt;
  return file.text();
}

void write_bus(std::string const& path, nlohmann::json const& state) {
  Locked file(path, true, LOCK_EX);
  if (!file.ok()) throw std::runtime_error("sim usb: cannot write the bus file " + path);
  file.write(state);
}

// The lock is held while change runs. change must not call read_bus, write_bus or update_bus on
// the same path: each opens the file anew, and flock would make it wait for this hold forever. If
// change throws, nothing is written.
bool update_bus(std::string const& path, std::function<void(nlohmann::json&)> const& change) {
  Locked file(path, true, LOCK_EX);
  if (!file.ok()) throw std::runtime_error("sim usb: cannot write the bus file " + path);
  nlohmann::json state = file.read();
  // A file that does not parse is left as it is for its writer to see.
  if (state.is_discarded()) return false;
  change(state);
  file.write(state);
  return true;
}

// The place counts entries that are not objects too: in [5, {"id": 7}, {}] the last entry is
// device 3. The first match wins, and the pointer holds only while the list is unchanged.
nlohmann::json* device_entry(nlohmann::json& state, int id) {
  if (!state.is_object() || !state.contains("devices") || !state["devices"].is_array()) return nullptr;
  int index = 0;
  for (nlohmann::json& d : state["devices"]) {
    ++index;
    if (!d.is_object()) continue;
    const auto it = d.find("id");
    const int seen = it != d.end() && it->is_number_integer() ? it->get<int>() : index;
    if (seen == id) return &d;
  }
  return nullptr;
}

// Process 4321 hands out 4321001, then 4321002; the remainder keeps the product within an int.
int unique_device_id() {
  static std::atomic<int> next{1};
  return int(::getpid() % 100000) * 1000 + next++;
}

nlohmann::json device(uint16_t vid, uint16_t pid, int bus, std::vector<int> const& ports, int speed) {
  nlohmann::json d = {
      {"id", unique_device_id()},
      {"vid", vid},
      {"pid", pid},
      {"bus", bus},
      {"ports", ports},
      {"speed", speed},
      {"switch", "takes"},
      {"back_after_s", 1.5},
      {"regs", nlohmann::json::object()},
  };
  // USB 2 mode, switch offered (bits 18-20 of 0x00C4 not all clear) but not
  // yet asked for.
  set_reg(d, 0x00FF, 0x00, 1);
  // Stored as four bytes, of which only 0x00c6 is non-zero, with 0x10.
  set_reg(d, 0x00C4, 0x00100000, 4);
  set_reg(d, 0x10C3, 0x41, 1);
  set_reg(d, 0x0004, 0x0011, 2);
  return d;
}

// A byte that is missing or not an unsigned number counts as zero, so a partly filled register
// still reads.
uint32_t reg(nlohmann::json const& dev, uint16_t addr, int len) {
  uint32_t value = 0;
  if (!dev.is_object()) return 0;
  const auto regs = dev.find("regs");
  if (regs == dev.end() || !regs->is_object()) return 0;  // a wrong type reads as missing
  for (int i = 0; i < len; ++i) {
    const auto it = regs->find(reg_key(uint16_t(addr + i)));
    if (it != regs->end() && it->is_number_unsigned()) value |= (it->get<uint32_t>() & 0xFFu) << (8 * i);
  }
  return value;
}

// The lowest byte goes to addr: 0x0011 with len 2 stores 0x11 at addr and 0 at addr + 1.
void set_reg(nlohmann::json& dev, uint16_t addr, uint32_t value, int len) {
  if (!dev.contains("regs") || !dev["regs"].is_object()) dev["regs"] = nlohmann::json::object();
  for (int i = 0; i < len; ++i) dev["regs"][reg_key(uint16_t(addr + i))] = (value >> (8 * i)) & 0xFFu;
}

double now_s() { return quarnell::clock_seconds(); }

}  // namespace sim::usb
