/*
 * Looks for a supported adapter through libusb's device descriptors and has a child process ask
 * its chip for USB 3. The Adapter that find_adapter fills carries the chip, bus and port that
 * switch_to_usb3 turns into argument text, and usb3_switch_helper parses that text in the child.
 * The answer comes back as the exit status alone, where 10 means requested; the printed line is
 * not read here. Argument order, number formats and that status must therefore change on both
 * sides together.
 */
#include "app/adapter.h"

#include "app/platform.h"
#include "sampler/usb3_switch.h"

#include <libusb-1.0/libusb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace tovarin {
namespace {

char const* chip_name(uint16_t chip) {
  switch (chip) {
    case 0xB812: return "RTL8812BU";
    case 0xC812: return "RTL8812CU";
    case 0xA81A: return "RTL8812EU";
    default: return "Realtek";
  }
}

// The chip behind a USB id, or 0 for a device we do not drive.
uint16_t chip_of(uint16_t vid, uint16_t pid) {
  // Under vendor 0x0BDA the product id is itself the candidate; a match in the alias table
  // overrides it, the last match winning. The final test turns an unlisted candidate into 0, so
  // 0BDA:1234 without an alias gives 0.
  uint16_t chip = 0;
  if (vid == 0x0BDA) chip = pid;
  for (wsdr::UsbAlias const& a : wsdr::kUsbAliases) {
    if (vid == a.vendor && pid == a.product) chip = a.chip_product;
  }
  return chip == 0xB812 || chip == 0xC812 || chip == 0xA81A ? chip : 0;
}

// Bounded conversions: text that is no number reads as 0, and nothing
// beyond the target's range is cast.
long decimal(char const* text) {
  // strtol leaves errno alone on success, so an old ERANGE would turn a good number into 0.
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE) return 0;
  return v;
}

}  // namespace

std::string Adapter::name() const {
  char text[64];
  std::snprintf(text, sizeof text, "%s (%04x:%04x)", chip_name(chip), unsigned(vid), unsigned(pid));
  return text;
}

Adapter find_adapter() {
  Adapter found;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return found;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    const uint16_t chip = chip_of(desc.idVendor, desc.idProduct);
    if (chip == 0) continue;
    found.found = true;
    found.vid = desc.idVendor;
    found.pid = desc.idProduct;
    found.chip = chip;
    found.bus = libusb_get_bus_number(list[i]);
    uint8_t ports[8];
    // A failure gives a negative n, which skips the loop and leaves port empty; ports 1 and 4 give
    // "1.4".
    const int n = libusb_get_port_numbers(list[i], ports, 8);
    for (int k = 0; k < n; ++k) {
      if (k > 0) found.port += '.';
      found.port += std::to_string(ports[k]);
    }
    found.usb3 = libusb_get_device_speed(list[i]) >= LIBUSB_SPEED_SUPER;
    break;
  }
  // The 1 also drops the list's device references; found holds copied values only, so it outlives
  // them. This must precede libusb_exit.
  if (list != nullptr) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}

std::string switch_to_usb3(Adapter const& adapter, bool force, bool* requested) {
  if (requested != nullptr) *requested = false;
  std::string path = platform::own_path();
  if (path.empty()) return "cannot find the app's own path";

  char chip[8];
  char bus[16];
  std::snprintf(chip, sizeof chip, "%04x", unsigned(adapter.chip));
  std::snprintf(bus, sizeof bus, "%d", adapter.bus);
  std::string flag = "--usb3-switch";
  std::string port = adapter.port;
  std::string forced = force ? "1" : "0";
  // These pointers lead into the locals above, which must stay unchanged until the spawn. An empty
  // port still takes its slot, so force stays at argv[5].
  std::vector<char*> argv{path.data(), flag.data(), chip, bus, port.data(), forced.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return "could not start the helper";
  }

  for (int poll = 0; poll < 80; ++poll) {
    int status = 0;
    // A poll that fails counts as "still running"; the kill below ends it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 10) {
        if (requested != nullptr) *requested = true;
        return "requested";
      }
      // -1 stands for a helper ended by a signal.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return "not switched (exit " + std::to_string(code) + ")";
    }
    platform::sleep_scaled(0.1);
  }
  // A helper that hangs is one whose adapter dropped off the bus in the
  // middle of the switch: the request went out.
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL does not reap the child; this wait does, and starts over when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (requested != nullptr) *requested = true;
  return "requested (helper stopped after the adapter dropped off)";
}

int usb3_switch_helper(int argc, char** argv) {
  if (argc < 6) return 2;
  const unsigned long chip = std::strtoul(argv[2], nullptr, 16);
  const long bus = decimal(argv[3]);
  const std::string port = argv[4];
  const bool force = decimal(argv[5]) != 0;
  std::string message;
  const wsdr::Usb3Switch result =
      wsdr::request_usb3(uint16_t(chip & 0xFFFFu), bus < INT_MIN || bus > INT_MAX ? 0 : int(bus), port, &message,
                         force);
  std::printf("%s%s%s\n", wsdr::usb3_switch_name(result), message.empty() ? "" : ": ", message.c_str());
  std::fflush(stdout);
  platform::exit_now(result == wsdr::Usb3Switch::requested ? 10 : 0);
}

}  // namespace tovarin
