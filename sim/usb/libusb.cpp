// libusb's calls about devices (contexts, the device list, descriptors,
// opening, claiming, resetting), answered from the fake bus instead of the
// system's USB. Linked in place of libusb-1.0; compiled against its header so
// the signatures stay the library's own.

#include "sim/usb/bus.h"
#include "sim/usb/fake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

using nlohmann::json;
using sim::usb::DeviceRecord;
using sim::usb::Call;
using sim::usb::detail::Fake;
using sim::usb::detail::misuse;
using sim::usb::device_entry;

namespace sim::usb::detail {

// misuse does not return, so a caller that gets past this check may read the handle's members. The
// calls below make the check before they take a lock.
void check_live(libusb_device_handle* h, char const* call) {
  if (!Fake::get().live(h)) misuse(call, "the device handle is closed");
}

// The default context is created under Fake::mutex, so two threads that both pass null get the
// same one. Because this function takes that mutex itself, a caller must not already hold it.
libusb_context* context_or_default(libusb_context* ctx) {
  if (ctx != nullptr) return ctx;
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.mutex);
  if (fake.default_ctx == nullptr) {
    fake.default_ctx = new libusb_context;
    fake.default_ctx->is_default = true;
    fake.contexts.insert(fake.default_ctx);
  }
  return fake.default_ctx;
}

}  // namespace sim::usb::detail

namespace {

using sim::usb::detail::check_live;
using sim::usb::detail::context_or_default;

// Guarded by Fake::mutex: libusb_init raises it and end_default_ref lowers it.
int default_refs = 0;  // libusb_init(NULL) calls not yet matched by libusb_exit(NULL)

// A missing or non-numeric away_until counts as present. The comparison is strict: with away_until
// at 105.0 the device is away at 103.0 and back at exactly 105.0.
bool away(json const& d) {
  const auto it = d.find("away_until");
  return it != d.end() && it->is_number() && it->get<double>() > sim::usb::now_s();
}

// Answers 0 for a missing key and for a value that is not an integer. Callers rely on this: no
// open_error or claim_error means success, and no claimed_by means nobody holds the device.
int int_member(json const& d, char const* key) {
  const auto it = d.find(key);
  return it != d.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// A counter needs no setup in the file: an absent key reads as 0 and is written as 1.
void count(json& d, char const* key) { d[key] = int_member(d, key) + 1; }

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
// belongs to another user. The pid > 0 guard matters because kill treats 0 and negative values as
// process groups, so "no holder" would otherwise look alive.
bool process_alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The flag is tested first, so a call costs no Call object or log work while logging is off.
void log_call(char const* name, int device, int result) {
  Fake& fake = Fake::get();
  if (!fake.logging.load(std::memory_order_relaxed)) return;
  Call c;
  c.name = name;
  c.device = device;
  c.result = result;
  fake.record(std::move(c));
}

// Takes over one reference to dev, which libusb_close gives back, so the caller must own a
// reference to hand on. dev->ctx must be set, since the handle is also entered in that context's
// list.
libusb_device_handle* make_handle(libusb_device* dev) {
  auto* h = new libusb_device_handle;
  h->dev = dev;
  h->ctx = dev->ctx;
  h->device = dev->device;
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.mutex);
  fake.handles.insert(h);
  // Taken while Fake::mutex is held, in the order the locks are ranked: the process-wide one
  // first, then the context's.
  std::lock_guard ctx_lock(h->ctx->mutex);
  ++h->ctx->open_handles;
  h->ctx->handles.push_back(h);
  return h;
}

// Counts an open in the file; answers the open's result.
int open_in_file(int id) {
  // Set from inside the callback, so it means something only when update_file reports that the
  // callback's change went through.
  int result = LIBUSB_SUCCESS;
  // The decision is made on the file's current state, not on this process's view, which may be
  // older than another process's last change.
  const bool ran = sim::usb::detail::update_file([&](json& state) {
    json* d = device_entry(state, id);
    if (d == nullptr || away(*d)) {
      result = LIBUSB_ERROR_NO_DEVICE;
      return;
    }
    // Counted before open_error is looked at, so an open refused by that setting still adds to
    // "opens", while one refused because the device is away or missing does not.
    count(*d, "opens");
    result = int_member(*d, "open_error");
  });
  // A bus file that cannot be updated is reported as an I/O error, distinct from a device that is
  // merely absent.
  return ran ? result : LIBUSB_ERROR_IO;
}

// Looks up by position in the list, as libusb's config_index does, not by bConfigurationValue.
// With two configurations, indexes 0 and 1 are valid and 2 gives null.
sim::usb::ConfigLayout const* config_at(DeviceRecord const& rec, int index) {
  if (index < 0 || index >= int(rec.layout.configs.size())) return nullptr;
  return &rec.layout.configs[size_t(index)];
}

// Builds a tree of separate calloc blocks: the configuration, its interface array, an array of
// alternate settings per interface and an array of endpoints per setting. The caller owns it and
// must return it through libusb_free_config_descriptor, which walks the same shape. Fields not set
// here stay zero or null.
libusb_config_descriptor* build_config(sim::usb::ConfigLayout const& c, int speed) {
  auto* config = static_cast<libusb_config_descriptor*>(std::calloc(1, sizeof(libusb_config_descriptor)));
  config->bLength = LIBUSB_DT_CONFIG_SIZE;
  config->bDescriptorType = LIBUSB_DT_CONFIG;
  config->bNumInterfaces = uint8_t(c.interfaces.size());
  config->bConfigurationValue = c.value;
  // Bit 7 is reserved and must be one in the USB specification; with the other bits clear the
  // device reports itself as bus-powered without remote wakeup.
  config->bmAttributes = 0x80;
  config->MaxPower = 250;
  // One element more than needed, here and in the two arrays below, so that an empty list never
  // turns into a zero-sized request, for which calloc may answer null.
  auto* ifaces = static_cast<libusb_interface*>(std::calloc(c.interfaces.size() + 1, sizeof(libusb_interface)));
  // Adds up the length the descriptors would have on the wire. One interface with an empty setting
  // and a setting of two bulk endpoints gives 9 + 9 + (9 + 2 * 7) = 41 bytes.
  size_t total = LIBUSB_DT_CONFIG_SIZE;
  for (size_t i = 0; i < c.interfaces.size(); ++i) {
    auto const& alts = c.interfaces[i].alts;
    auto* descs = static_cast<libusb_interface_descriptor*>(std::calloc(alts.size() + 1, sizeof(libusb_interface_descriptor)));
    for (size_t a = 0; a < alts.size(); ++a) {
      libusb_interface_descriptor& d = descs[a];
      d.bLength = LIBUSB_DT_INTERFACE_SIZE;
      d.bDescriptorType = LIBUSB_DT_INTERFACE;
      d.bInterfaceNumber = alts[a].number;
      d.bAlternateSetting = alts[a].alternate;
      d.bNumEndpoints = uint8_t(alts[a].endpoints.size());
      d.bInterfaceClass = alts[a].cls;
      d.bInterfaceSubClass = alts[a].subclass;
      d.bInterfaceProtocol = alts[a].protocol;
      auto* eps = static_cast<libusb_endpoint_descriptor*>(
          std::calloc(alts[a].endpoints.size() + 1, sizeof(libusb_endpoint_descriptor)));
      for (size_t e = 0; e < alts[a].endpoints.size(); ++e) {
        auto const& src = alts[a].endpoints[e];
        eps[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
        eps[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
        eps[e].bEndpointAddress = src.address;
        eps[e].bmAttributes = src.attributes;
        // A layout that leaves max_packet at 0 gets the bulk packet size of the device's speed, so
        // one layout can serve several speeds.
        eps[e].wMaxPacketSize = src.max_packet != 0 ? src.max_packet : sim::usb::bulk_packet(speed);
      }
      d.endpoint = eps;
      total += LIBUSB_DT_INTERFACE_SIZE + LIBUSB_DT_ENDPOINT_SIZE * alts[a].endpoints.size();
    }
    ifaces[i].altsetting = descs;
    ifaces[i].num_altsetting = int(alts.size());
  }
  config->interface = ifaces;
  config->wTotalLength = uint16_t(total);
  return config;
}

// Null once this enumeration has left the bus, even if the device has come back since as a new
// one. The returned shared_ptr keeps the Device alive for the rest of the call, though it may
// become gone at any moment after the test.
std::shared_ptr<sim::usb::detail::Device> live_device(libusb_device_handle* h) {
  auto const& d = h->device;
  return d && !d->gone.load() ? d : nullptr;
}

}  // namespace

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  Fake& fake = Fake::get();
  // Reads the bus file before init_error is consulted, so a file that is refused fails the call
  // with the refresh error, and that failure is not logged.
  const int refused = fake.refresh();
  if (refused != 0) return refused;
  int error = 0;
  {
    std::lock_guard lock(fake.mutex);
    error = fake.init_error;
  }
  log_call("libusb_init", 0, error);
  if (error != 0) return error;
  if (ctx == nullptr) {
    // Must come before the lock below: context_or_default locks Fake::mutex itself, and std::mutex
    // cannot be locked twice by one thread.
    context_or_default(nullptr);
    std::lock_guard lock(fake.mutex);
    ++default_refs;
    return LIBUSB_SUCCESS;
  }
  auto* c = new libusb_context;
  std::lock_guard lock(fake.mutex);
  fake.contexts.insert(c);
  *ctx = c;
  return LIBUSB_SUCCESS;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Fake& fake = Fake::get();
  const int refused = fake.refresh();
  if (refused != 0) return refused;
  libusb_context* c = context_or_default(ctx);
  // The shared pointers are copied under Fake::mutex and used after it is released, so a device
  // that leaves meanwhile is still valid memory while its record is copied.
  std::vector<std::shared_ptr<sim::usb::detail::Device>> present;
  {
    std::lock_guard lock(fake.mutex);
    for (auto const& [id, dev] : fake.devices) present.push_back(dev);
  }
  // In the file's order, as the bus lists them.
  std::vector<libusb_device*> found;
  for (auto const& d : present) {
    auto* dev = new libusb_device;
    dev->ctx = c;
    dev->device = d;
    std::lock_guard lock(d->mutex);
    // Each list entry keeps its own copy of the record. The descriptor, port and speed calls can
    // then read it without a lock, and they go on answering what this listing saw even when the
    // bus changes.
    dev->rec = d->rec;
    found.push_back(dev);
  }
  // Fake::devices is a map ordered by id, so the file's order has to be restored from the index in
  // each record.
  std::sort(found.begin(), found.end(), [](libusb_device* a, libusb_device* b) { return a->rec.index < b->rec.index; });
  // The extra zeroed slot is the null terminator that libusb_free_device_list stops at; it is not
  // part of the returned count. An empty bus gives an array holding just that terminator.
  auto** out = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
  if (out == nullptr) {
    for (libusb_device* dev : found) delete dev;
    return LIBUSB_ERROR_NO_MEM;
  }
  std::copy(found.begin(), found.end(), out);
  *list = out;
  return ssize_t(found.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  dev->refs.fetch_add(1);
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  // fetch_sub returns the value before the subtraction, so 1 marks the last reference. With two
  // references the first call sees 2 and keeps the device, the second sees 1 and deletes it.
  if (dev != nullptr && dev->refs.fetch_sub(1) == 1) delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) return;
  // With unref_devices at 0 just the array is freed, and the caller keeps one reference to every
  // listed device that it must drop itself.
  if (unref_devices != 0) {
    for (libusb_device** p = list; *p != nullptr; ++p) libusb_unref_device(*p);
  }
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  if (dev == nullptr || desc == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev->rec.descriptor_error != 0) return dev->rec.descriptor_error;
  // The class codes, string indexes and device release are not set below and read as zero.
  std::memset(desc, 0, sizeof *desc);
  const int speed = dev->rec.speed;
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  // A negative bcd_usb means the record does not fix the version, and the speed decides. The value
  // is binary-coded decimal: 0x0300 is USB 3.0 and 0x0210 is USB 2.1.
  desc->bcdUSB = dev->rec.bcd_usb >= 0 ? uint16_t(dev->rec.bcd_usb) : speed >= LIBUSB_SPEED_SUPER ? 0x0300 : 0x0210;
  // From SuperSpeed up this field is an exponent, so 9 stands for 2^9 = 512 bytes; below that it
  // is the size itself, 64 bytes.
  desc->bMaxPacketSize0 = speed >= LIBUSB_SPEED_SUPER ? 9 : 64;
  desc->idVendor = dev->rec.vid;
  desc->idProduct = dev->rec.pid;
  desc->bNumConfigurations = uint8_t(dev->rec.layout.num_configurations());
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             libusb_config_descriptor** config) {
  if (dev == nullptr || config == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev->rec.layout.descriptor_error != 0) return dev->rec.layout.descriptor_error;
  sim::usb::ConfigLayout const* c = config_at(dev->rec, config_index);
  if (c == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  *config = build_config(*c, dev->rec.speed);
  return LIBUSB_SUCCESS;
}

// Searches by bConfigurationValue, which need not match the position that
// libusb_get_config_descriptor takes.
int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      libusb_config_descriptor** config) {
  if (dev == nullptr || config == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev->rec.layout.descriptor_error != 0) return dev->rec.layout.descriptor_error;
  sim::usb::ConfigLayout const* c = dev->rec.layout.config(value);
  if (c == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  *config = build_config(*c, dev->rec.speed);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
  if (dev == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  int value = dev->rec.configuration;
  // The record is a snapshot from the listing, whereas libusb_set_configuration changes the
  // Device, so the current value is read there under its lock.
  if (dev->device) {
    std::lock_guard lock(dev->device->mutex);
    value = dev->device->configuration;
  }
  return libusb_get_config_descriptor_by_value(dev, uint8_t(value), config);
}

// Undoes build_config from the inside out, because each pointer to an inner array is stored in a
// block that is freed after it. The casts are needed since libusb declares these pointers const.
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
  if (config == nullptr) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    libusb_interface const& iface = config->interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      std::free(const_cast<libusb_endpoint_descriptor*>(iface.altsetting[a].endpoint));
    }
    std::free(const_cast<libusb_interface_descriptor*>(iface.altsetting));
  }
  std::free(const_cast<libusb_interface*>(config->interface));
  std::free(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) { return uint8_t(dev->rec.bus); }

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
  // The last entry of the port path is the port the device itself sits on; an empty path gives 0.
  return dev->rec.ports.empty() ? 0 : dev->rec.ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  if (dev->rec.ports_error != 0) return dev->rec.ports_error;
  auto const& ports = dev->rec.ports;
  // Checked before anything is written, so a buffer that is too short is left untouched: a path of
  // three ports with room for two gives LIBUSB_ERROR_OVERFLOW. A length of zero is refused even
  // for an empty path.
  if (port_numbers_len <= 0 || int(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
  for (size_t i = 0; i < ports.size(); ++i) port_numbers[i] = ports[i];
  return int(ports.size());
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) { return uint8_t(dev->rec.address); }

int LIBUSB_CALL libusb_get_device_speed(libusb_device* dev) { return dev->rec.speed; }

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
  if (dev == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (dev->rec.layout.descriptor_error != 0) return dev->rec.layout.descriptor_error;
  int configuration = dev->rec.configuration;
  if (dev->device) {
    std::lock_guard lock(dev->device->mutex);
    configuration = dev->device->configuration;
  }
  const int size = dev->rec.layout.max_packet(configuration, endpoint, dev->rec.speed);
  // The layout answers a negative number for an endpoint it cannot size in this configuration, and
  // that becomes libusb's own error code.
  return size < 0 ? int(LIBUSB_ERROR_NOT_FOUND) : size;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  if (dev == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  const int id = dev->rec.id;
  // The gone flag is tested before the file is asked, because the file knows the device by id
  // alone: a list entry from before a replug must not open the enumeration that came back under
  // the same id.
  int result = dev->device && !dev->device->gone.load() ? open_in_file(id) : int(LIBUSB_ERROR_NO_DEVICE);
  log_call("libusb_open", id, result);
  if (result != LIBUSB_SUCCESS) return result;
  if (dev->ctx == nullptr) dev->ctx = context_or_default(nullptr);
  *handle = make_handle(libusb_ref_device(dev));
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context* ctx, intptr_t sys_dev, libusb_device_handle** handle) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Fake& fake = Fake::get();
  const int refused = fake.refresh();
  if (refused != 0) return refused;
  struct stat fd_stat {};
  // The descriptor is identified by the file it refers to, not by its path: a device matches when
  // its node has the same st_dev and st_ino, so a link to the node works too.
  if (::fstat(int(sys_dev), &fd_stat) != 0) return LIBUSB_ERROR_IO;
  std::shared_ptr<sim::usb::detail::Device> found;
  {
    std::lock_guard lock(fake.mutex);
    for (auto const& [id, dev] : fake.devices) {
      std::lock_guard dev_lock(dev->mutex);
      struct stat node {};
      // A device without a node path, or whose node does not exist, cannot be matched and is
      // skipped.
      if (dev->rec.node.empty() || ::stat(dev->rec.node.c_str(), &node) != 0) continue;
      if (node.st_dev == fd_stat.st_dev && node.st_ino == fd_stat.st_ino) found = dev;
    }
  }
  // Any other descriptor is not a USB device node.
  if (!found) return LIBUSB_ERROR_IO;
  const int id = found->id;
  const int result = open_in_file(id);
  log_call("libusb_wrap_sys_device", id, result);
  if (result != LIBUSB_SUCCESS) return result;
  // A wrapped handle comes from no list, so it gets a libusb_device of its own that starts with
  // one reference; libusb_close drops it and thereby deletes the device unless the host has added
  // a reference.
  auto* dev = new libusb_device;
  dev->ctx = context_or_default(ctx);
  dev->device = found;
  {
    std::lock_guard lock(found->mutex);
    dev->rec = found->rec;
  }
  *handle = make_handle(dev);  // the handle holds the only reference
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (handle == nullptr) return;
  check_live(handle, "libusb_close");
  Fake& fake = Fake::get();
  const int id = handle->dev->rec.id;
  // Claims go with the handle, as the kernel drops them with its file.
  bool claimed_here = false;
  {
    std::lock_guard lock(handle->device->mutex);
    for (int iface : handle->claimed) handle->device->claims.erase(iface);
    // True when another handle of this process still holds an interface. The file has one
    // claimed_by per device, so it has to stay until the last such claim is gone: with handle A on
    // interface 0 and B on 1, closing A leaves it and closing B removes it.
    claimed_here = !handle->device->claims.empty();
  }
  sim::usb::detail::update_file([&](json& state) {
    json* d = device_entry(state, id);
    if (d == nullptr) return;
    count(*d, "closes");
    // The pid comparison keeps this close from erasing a claim that another process has entered in
    // the file since.
    if (!handle->claimed.empty() && !claimed_here && int_member(*d, "claimed_by") == int(::getpid())) {
      d->erase("claimed_by");
    }
  });
  log_call("libusb_close", id, 0);
  {
    std::lock_guard lock(fake.mutex);
    // From here on the handle is no longer registered, so using it again is meant to end in
    // misuse. It is taken out of both lists before the memory is freed.
    fake.handles.erase(handle);
    std::lock_guard ctx_lock(handle->ctx->mutex);
    --handle->ctx->open_handles;
    auto& hs = handle->ctx->handles;
    hs.erase(std::remove(hs.begin(), hs.end(), handle), hs.end());
  }
  // Has to precede the delete, since the device pointer is read from the handle.
  libusb_unref_device(handle->dev);
  delete handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) {
  check_live(handle, "libusb_get_device");
  // No reference is added: a host that wants the device to outlive the handle must call
  // libusb_ref_device itself.
  return handle->dev;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config) {
  if (handle == nullptr || config == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_get_configuration");
  const auto dev = live_device(handle);
  if (!dev) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard lock(dev->mutex);
  if (dev->rec.configuration_error != 0) return dev->rec.configuration_error;
  *config = dev->configuration;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_set_configuration");
  const auto dev = live_device(handle);
  int result = LIBUSB_SUCCESS;
  if (!dev) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else {
    std::lock_guard lock(dev->mutex);
    // A claim by any handle of this process, this one included, blocks the change, and that test
    // comes before the value is checked. Both -1 and 0 then leave the device unconfigured, stored
    // as 0.
    if (!dev->claims.empty()) {
      result = LIBUSB_ERROR_BUSY;
    } else if (configuration == -1 || configuration == 0) {
      dev->configuration = 0;
    } else if (dev->rec.layout.config(configuration) == nullptr) {
      result = LIBUSB_ERROR_NOT_FOUND;
    } else {
      dev->configuration = configuration;
    }
  }
  log_call("libusb_set_configuration", handle->dev->rec.id, result);
  return result;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_kernel_driver_active");
  const auto dev = live_device(handle);
  if (!dev) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard lock(dev->mutex);
  // One flag serves the whole device, so the answer is the same for every interface number.
  return dev->kernel_driver ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_detach_kernel_driver");
  const auto dev = live_device(handle);
  int result = LIBUSB_SUCCESS;
  if (!dev) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else {
    std::lock_guard lock(dev->mutex);
    // Detaching when no driver is bound, as on a second call in a row, answers
    // LIBUSB_ERROR_NOT_FOUND.
    if (!dev->kernel_driver) result = LIBUSB_ERROR_NOT_FOUND;
    dev->kernel_driver = false;
  }
  log_call("libusb_detach_kernel_driver", handle->dev->rec.id, result);
  return result;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_attach_kernel_driver");
  const auto dev = live_device(handle);
  if (!dev) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard lock(dev->mutex);
  if (dev->claims.count(interface_number) != 0) return LIBUSB_ERROR_BUSY;
  dev->kernel_driver = true;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_set_auto_detach_kernel_driver");
  // Nothing is detached yet; libusb_claim_interface reads this flag when it meets an active kernel
  // driver.
  handle->auto_detach = enable != 0;
  return LIBUSB_SUCCESS;
}

// A claim passes two gates: Device::claims settles it between handles of this process, then
// claimed_by in the bus file settles it between processes. It is entered in the maps after both
// have agreed, so a refused claim leaves no entry behind.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_claim_interface");
  const int id = handle->dev->rec.id;
  const auto dev = live_device(handle);
  int result = LIBUSB_SUCCESS;
  if (!dev) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if (handle->claimed.count(interface_number) != 0) {
    result = LIBUSB_SUCCESS;  // claiming again on the same handle is allowed
  } else {
    {
      std::lock_guard lock(dev->mutex);
      const auto other = dev->claims.find(interface_number);
      if (other != dev->claims.end() && other->second != handle) {
        result = LIBUSB_ERROR_BUSY;
      } else if (dev->kernel_driver) {
        if (handle->auto_detach) {
          dev->kernel_driver = false;
        } else {
          result = LIBUSB_ERROR_BUSY;
        }
      }
    }
    if (result == LIBUSB_SUCCESS) {
      const bool ran = sim::usb::detail::update_file([&](json& state) {
        json* d = device_entry(state, id);
        if (d == nullptr || away(*d)) {
          result = LIBUSB_ERROR_NO_DEVICE;
          return;
        }
        // An error set by the test wins over the ownership check and leaves claimed_by as it was.
        result = int_member(*d, "claim_error");
        // A holder of 0 means nobody, and process_alive rejects it. A pid whose process has exited
        // is ignored as well, so a claim left by a crashed program is taken over rather than
        // blocking the device for good.
        const int holder = int_member(*d, "claimed_by");
        // Another live process holds the adapter's interface.
        if (result == LIBUSB_SUCCESS && holder != int(::getpid()) && process_alive(holder)) result = LIBUSB_ERROR_BUSY;
        if (result != LIBUSB_SUCCESS) return;
        (*d)["claimed_by"] = int(::getpid());
        // Reached by successful claims alone, unlike "opens", which also counts opens refused by
        // open_error.
        count(*d, "claims");
      });
      if (!ran) result = LIBUSB_ERROR_IO;
    }
    if (result == LIBUSB_SUCCESS) {
      std::lock_guard lock(dev->mutex);
      // Recorded on both sides: the Device's map finds conflicts between handles, and the handle's
      // set tells libusb_close what to drop.
      dev->claims[interface_number] = handle;
      handle->claimed.insert(interface_number);
    }
  }
  log_call("libusb_claim_interface", id, result);
  return result;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_release_interface");
  const int id = handle->dev->rec.id;
  int result = LIBUSB_SUCCESS;
  // Looks at this handle's own claims, so an interface held through another handle answers
  // LIBUSB_ERROR_NOT_FOUND and stays claimed.
  if (handle->claimed.erase(interface_number) == 0) {
    result = LIBUSB_ERROR_NOT_FOUND;
  } else {
    bool still_claimed = false;
    {
      std::lock_guard lock(handle->device->mutex);
      handle->device->claims.erase(interface_number);
      still_claimed = !handle->device->claims.empty();
    }
    sim::usb::detail::update_file([&](json& state) {
      json* d = device_entry(state, id);
      if (d == nullptr) return;
      count(*d, "releases");
      if (!still_claimed && int_member(*d, "claimed_by") == int(::getpid())) d->erase("claimed_by");
      // Read after the claim has been dropped, so a release_error changes the answer but does not
      // keep the interface claimed.
      result = int_member(*d, "release_error");
    });
    // A device that has left the bus overrides both success and release_error, though the
    // bookkeeping above has still been done.
    if (handle->device->gone.load()) result = LIBUSB_ERROR_NO_DEVICE;
  }
  log_call("libusb_release_interface", id, result);
  return result;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle) {
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  check_live(handle, "libusb_reset_device");
  const auto dev = live_device(handle);
  int result = LIBUSB_SUCCESS;
  if (!dev) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else {
    // The settings are copied out under the Device's lock and acted on after it is released, so
    // that leave starts with no Device lock held. An outcome of ok changes nothing and answers
    // success.
    sim::usb::ResetOutcome outcome;
    double back_s = 0;
    {
      std::lock_guard lock(dev->mutex);
      outcome = dev->rec.reset;
      back_s = dev->rec.reset_back_after_s;
    }
    if (outcome != sim::usb::ResetOutcome::ok) {
      // Re-enumerated: this handle is stale; the device comes back with a
      // new address and a chip at power-on, or not at all.
      sim::usb::detail::leave(*dev, outcome == sim::usb::ResetOutcome::never ? -1.0 : back_s);
      // libusb's way of telling the host that the device has to be found and opened again.
      result = LIBUSB_ERROR_NOT_FOUND;
    }
  }
  log_call("libusb_reset_device", handle->dev->rec.id, result);
  return result;
}

unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle* handle, size_t length) {
  if (handle == nullptr) return nullptr;
  check_live(handle, "libusb_dev_mem_alloc");
  const auto dev = live_device(handle);
  bool allowed = false;
  if (dev) {
    std::lock_guard lock(dev->mutex);
    allowed = dev->rec.dev_mem;
  }
  // Null tells the host that device memory is unavailable and it must use ordinary buffers. A
  // length of 0 still allocates one byte, so that success is not mistaken for refusal.
  unsigned char* p = allowed ? static_cast<unsigned char*>(std::calloc(length == 0 ? 1 : length, 1)) : nullptr;
  if (p != nullptr) {
    Fake& fake = Fake::get();
    std::lock_guard lock(fake.mutex);
    fake.dev_mem[p] = length;
  }
  log_call("libusb_dev_mem_alloc", handle->dev->rec.id, p != nullptr ? int(length) : 0);
  return p;
}

int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle* handle, unsigned char* buffer, size_t) {
  if (handle == nullptr || buffer == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Fake& fake = Fake::get();
  {
    std::lock_guard lock(fake.mutex);
    // Erasing the entry is also the test: a pointer that libusb_dev_mem_alloc did not hand out, or
    // one already freed, has no entry and stops the program before free sees it.
    if (fake.dev_mem.erase(buffer) == 0) misuse("libusb_dev_mem_free", "the buffer is not device memory");
  }
  std::free(buffer);
  log_call("libusb_dev_mem_free", handle->dev->rec.id, 0);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) { return LIBUSB_SUCCESS; }

// Every other capability, hotplug included, is reported as missing, so a host that asks first has
// to find devices by listing them.
int LIBUSB_CALL libusb_has_capability(uint32_t capability) { return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0; }

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  // Static, because the caller receives a pointer that must stay valid after the return.
  static const libusb_version version = {1, 0, 26, 0, "", "sim/usb"};
  return &version;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  // Errors are negative and transfer statuses positive, so both fit in one switch; they meet at 0,
  // which therefore names both.
  switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default: return "**UNKNOWN**";
  }
}

const char* LIBUSB_CALL libusb_strerror(int errcode) {
  // Knows libusb_error codes alone. A transfer status such as LIBUSB_TRANSFER_TIMED_OUT, which is
  // 2, falls through to "Other error".
  switch (errcode) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
  }
}

namespace sim::usb::detail {

// Used by libusb_exit (in the transfer calls' file).
bool end_default_ref() {
  Fake& fake = Fake::get();
  std::lock_guard lock(fake.mutex);
  // Stops at zero, so an unmatched exit cannot push the count negative. After two
  // libusb_init(NULL) calls the first exit leaves 1 and answers false, the second leaves 0 and
  // answers true.
  if (default_refs > 0) --default_refs;
  return default_refs == 0;
}

}  // namespace sim::usb::detail
