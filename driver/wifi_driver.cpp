/*
 * Identifies an opened USB adapter and builds the matching radio object, or logs the reason and
 * returns null. Control runs from taking the device lock, through refusals by USB ID, to one
 * chip-id register read that selects the family. The order matters: the lock comes before any
 * register access, and the ID checks come before a vendor request that other makes of adapter may
 * not understand. On success the handle, context, lock and configuration go into an RtlAdapter,
 * which is moved into the device.
 */
#include "driver/wifi_driver.h"

#include "driver/device_session.h"
#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/kestrel.h"
#include "driver/rtl_adapter.h"

#include <string>

namespace {
constexpr uint16_t kSysCfg2ChipId = 0x00FC;
}

std::unique_ptr<IRadio> WiFiDriver::CreateRadio(libusb_device_handle* handle,
                                                libusb_context* context,
                                                std::shared_ptr<quarnell::UsbDeviceLock> lock,
                                                const quarnell::DeviceConfig& config) {
  libusb_device* dev = handle ? libusb_get_device(handle) : nullptr;
  libusb_device_descriptor dd{};
  const uint16_t pid = dev && libusb_get_device_descriptor(dev, &dd) == 0 ? dd.idProduct : 0;

  // A lock passed in by the caller is used as it stands; acquiring happens only when there is
  // none.
  if (!lock) {
    auto own = std::make_shared<quarnell::UsbDeviceLock>();
    std::string why;
    switch (own->try_acquire(dev, &why, config.usb.lock_dir)) {
      case 1:
        logger_->error("USB adapter in use — refusing to open ({})", why);
        return nullptr;
      // Failing to obtain a lock is not fatal, unlike finding the adapter in use: lock stays null
      // and the adapter is built with that null pointer.
      case 2:
        logger_->warn("USB adapter lock unavailable ({}) — proceeding without exclusive access",
                      why);
        break;
      default:
        logger_->info("USB adapter {} locked for exclusive access", own->key);
        lock = std::move(own);
        break;
    }
  }

  dd = {};
  const uint16_t vid = dev && libusb_get_device_descriptor(dev, &dd) == 0 ? dd.idVendor : 0;

  // A failed descriptor read leaves both IDs at 0, so this test then sees 0:0 and the chip-id read
  // below still has to succeed.
  if (kestrel::variant_for_usb_id(vid, pid)) {
    logger_->error(
        "Kestrel chip ({:04x}:{:04x}) detected but Kestrel support not compiled in "
        "(QUARNELL_KESTREL_8852B/_8852C=OFF)",
        vid, pid);
    return nullptr;
  }
  if (quarnell::is_mt7612u(vid, pid)) {
    logger_->error(
        "MediaTek MT7612U ({:04x}:{:04x}) detected but MediaTek support is not compiled in "
        "(QUARNELL_MT7612U=OFF) — refusing rather than misdetecting it as Realtek",
        vid, pid);
    return nullptr;
  }

  // The transport does not exist yet: one plain read, not counted, no retry.
  uint8_t chip_id = 0;
  // Vendor request 5, device to host, with the register address in wValue and a 500 ms timeout.
  // libusb returns the number of bytes moved or a negative error, so only 1 means that chip_id was
  // filled. A null handle takes the same error path without calling libusb.
  const int rc = handle ? libusb_control_transfer(handle, 0xC0, 5, kSysCfg2ChipId, 0, &chip_id, 1,
                                                  500)
                        : LIBUSB_ERROR_NO_DEVICE;
  if (rc != 1) {
    logger_->error(
        "SYS_CFG2 chip-id read failed on {:04x}:{:04x} — not a Realtek vendor-protocol device; "
        "refusing rather than falling through to Jaguar1",
        vid, pid);
    return nullptr;
  }

  if (chip_id == 0x16) {
    logger_->error("RTL8733B (chip-id 0x16) detected but support not compiled in (QUARNELL_8733B=OFF)");
    return nullptr;
  }
  // Placed after the 0x16 test, this catches these IDs with any other chip-id, which could
  // otherwise match a Jaguar branch below.
  if (vid == 0x0BDA && (pid == 0xF72B || pid == 0xB733)) {
    logger_->error(
        "Known RTL8733B USB device {:04x}:{:04x} reported unexpected SYS_CFG2 chip-id 0x{:02x}; "
        "refusing Jaguar fallback",
        vid, pid, chip_id);
    return nullptr;
  }
  if (chip_id == 0x09) {
    logger_->error(
        "RTL8821C (chip-id 0x09) detected but 8821C support not compiled in "
        "(QUARNELL_JAGUAR2_8821C=OFF)");
    return nullptr;
  }
  if (chip_id == 0x0A || chip_id == 0x50) {
    logger_->info("Creating RtlJaguar2Device (PID 0x{:04x}, chip-id 0x{:02x})", pid, chip_id);
    RtlAdapter adapter(handle, logger_, context, lock, config);
    return std::make_unique<RtlJaguar2Device>(std::move(adapter), logger_,
                                              jaguar2::ChipVariant::kRtl8822b, config);
  }
  // Clearing bit 2 lets both 0x13 and 0x17 match; the full value then picks the variant, 0x17 for
  // kRtl8822e and 0x13 for kRtl8822c.
  if ((chip_id & ~0x04) == 0x13) {
    logger_->info("Creating RtlJaguar3Device (PID 0x{:04x}, chip-id 0x{:02x})", pid, chip_id);
    RtlAdapter adapter(handle, logger_, context, lock, config);
    const auto variant =
        chip_id == 0x17 ? jaguar3::ChipVariant::kRtl8822e : jaguar3::ChipVariant::kRtl8822c;
    return std::make_unique<RtlJaguar3Device>(std::move(adapter), logger_, variant, config);
  }
  // Every chip-id not matched above ends here, so an unknown value is also reported as Jaguar1.
  logger_->error(
      "Jaguar1 chip (PID 0x{:04x}, chip-id 0x{:02x}) detected but Jaguar1 support not compiled in",
      pid, chip_id);
  return nullptr;
}
