// Chip detection and radio creation, on the fake bus.

#include "driver/device_session.h"
#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/kestrel.h"
#include "driver/wifi_driver.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;

// Runs CreateRadio on simulated adapters and checks which radio comes back, what was logged and
// which control transfers were made. The table test feeds it USB ids and chip-id answers,
// including failing and short reads, and expects either a radio of one concrete type or a refusal
// with a specific last line. The other test follows the exclusive-access lock through its life:
// handed in by the caller, taken by the driver, held by the radio, released with it, or
// unavailable.
enum class Made { none, jaguar2, jaguar3 };

// One adapter and what must come of it. chip_id is both the byte the simulated chip answers and,
// when negative, the choice of a read fault; variant is compared only when a radio is made.
struct Detect {
  std::string name;
  uint16_t vid, pid;
  int chip_id;       // -1: the read fails, -2: it is short
  Made made;
  int variant;       // of the radio made
  std::string line;  // the last log line
  // 0 means refused on the USB id alone, 1 that only the chip id was read, and 2 that the radio
  // made one further transfer while being created.
  size_t transfers;  // control transfers made
};

std::vector<Detect> detection_rows() {
  std::vector<Detect> rows;
  // Walks the driver's own id table, so an id added there is covered without a new row. The chip
  // id 0x0A would otherwise lead to a Jaguar2 radio; zero transfers show that it is not even asked
  // for.
  for (const auto& id : kestrel::kKestrelUsbIds) {
    rows.push_back({"Kestrel", id.vid, id.pid, 0x0A, Made::none, 0,
                    format("Kestrel chip ({:04x}:{:04x}) detected but Kestrel support not compiled "
                           "in (QUARNELL_KESTREL_8852B/_8852C=OFF)",
                           id.vid, id.pid),
                    0});
  }
  for (const auto& id : quarnell::kMt7612uUsbIds) {
    rows.push_back({"MT7612U", id.vid, id.pid, 0x0A, Made::none, 0,
                    format("MediaTek MT7612U ({:04x}:{:04x}) detected but MediaTek support is not "
                           "compiled in (QUARNELL_MT7612U=OFF) — refusing rather than misdetecting "
                           "it as Realtek",
                           id.vid, id.pid),
                    0});
  }
  // The chip id decides more than the product id: 0bda:b812 becomes a Jaguar2 with 0x0a or 0x50
  // but is refused with 0x16 or 0x09. A known RTL8733B id works the other way round: it is refused
  // even when the chip answers 0x0a or 0x13, which would make a Jaguar radio elsewhere.
  rows.insert(rows.end(), {
      {"RTL8812BU id of another vendor", 0x2357, 0x0138, 0x0A, Made::jaguar2, 0,
       "Boot from EFUSE, Autoload OK !", 2},
      {"chip id 0x0a", 0x0BDA, 0xB812, 0x0A, Made::jaguar2, 0, "Boot from EFUSE, Autoload OK !", 2},
      {"chip id 0x50", 0x0BDA, 0xB812, 0x50, Made::jaguar2, 0, "Boot from EFUSE, Autoload OK !", 2},
      {"chip id 0x13", 0x0BDA, 0xC812, 0x13, Made::jaguar3, 0, "RtlJaguar3Device constructed (8822C/CU)", 2},
      {"chip id 0x17", 0x0BDA, 0xA81A, 0x17, Made::jaguar3, 1, "RtlJaguar3Device constructed (8822E/EU)", 2},
      {"RTL8733B chip", 0x0BDA, 0xB812, 0x16, Made::none, 0,
       "RTL8733B (chip-id 0x16) detected but support not compiled in (QUARNELL_8733B=OFF)", 1},
      {"RTL8733B id answering 0x16", 0x0BDA, 0xB733, 0x16, Made::none, 0,
       "RTL8733B (chip-id 0x16) detected but support not compiled in (QUARNELL_8733B=OFF)", 1},
      {"RTL8733B id answering 0x0a", 0x0BDA, 0xB733, 0x0A, Made::none, 0,
       "Known RTL8733B USB device 0bda:b733 reported unexpected SYS_CFG2 chip-id 0x0a; refusing "
       "Jaguar fallback", 1},
      {"other RTL8733B id", 0x0BDA, 0xF72B, 0x13, Made::none, 0,
       "Known RTL8733B USB device 0bda:f72b reported unexpected SYS_CFG2 chip-id 0x13; refusing "
       "Jaguar fallback", 1},
      {"RTL8821C", 0x0BDA, 0xB812, 0x09, Made::none, 0,
       "RTL8821C (chip-id 0x09) detected but 8821C support not compiled in "
       "(QUARNELL_JAGUAR2_8821C=OFF)", 1},
      {"Jaguar1", 0x0BDA, 0x8812, 0x1B, Made::none, 0,
       "Jaguar1 chip (PID 0x8812, chip-id 0x1b) detected but Jaguar1 support not compiled in", 1},
      {"read fails", 0x0BDA, 0xB812, -1, Made::none, 0,
       "SYS_CFG2 chip-id read failed on 0bda:b812 — not a Realtek vendor-protocol device; refusing "
       "rather than falling through to Jaguar1", 1},
      {"read short", 0x0BDA, 0xB812, -2, Made::none, 0,
       "SYS_CFG2 chip-id read failed on 0bda:b812 — not a Realtek vendor-protocol device; refusing "
       "rather than falling through to Jaguar1", 1},
  });
  return rows;
}

TEST(CreateRadio, DetectionTable) {
  for (const auto& row : detection_rows()) {
    // The ids are part of the name because all rows from one id table share the same one.
    const std::string name = row.name + format(" {:04x}:{:04x}", row.vid, row.pid);
    // Negative chip ids are markers and must not be cast to a byte, where -1 would become 0xFF.
    // The 0 used instead is covered by the read fault below.
    UsbRig rig(UsbRig::plain(row.vid, row.pid, uint8_t(row.chip_id < 0 ? 0 : row.chip_id)));
    ASSERT_TRUE(rig.open()) << name;
    if (row.chip_id == -1) rig.fail(sim::usb::Op::control_read, 0x00FC, 1, 1, LIBUSB_ERROR_PIPE);
    // No error but no data either: the read succeeds with 0 of 1 byte, and this has to be refused
    // like a failed read.
    if (row.chip_id == -2) rig.fail(sim::usb::Op::control_read, 0x00FC, 1, 1, 0, 0);
    rig.bus.log_calls();
    quarnell::DeviceConfig config;
    config.usb.lock_dir = rig.bus.folder();
    WiFiDriver driver(rig.log.logger);
    auto radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);

    const auto controls = rig.controls();
    EXPECT_EQ(controls.size(), row.transfers) << name;
    // Rows refused by USB id have no transfer to look at. Otherwise the first one must be the
    // chip-id read: request type 0xC0 is a vendor request to the device with data coming back,
    // here a single byte.
    if (!controls.empty()) {
      const auto& c = controls[0];
      EXPECT_EQ(c.request_type, 0xC0) << name;
      EXPECT_EQ(c.request, 5) << name;
      EXPECT_EQ(c.value, 0x00FC) << name;
      EXPECT_EQ(c.index, 0) << name;
      EXPECT_EQ(c.length, 1) << name;
      EXPECT_EQ(c.timeout_ms, 500) << name;
    }
    const auto lines = rig.log.messages();
    ASSERT_FALSE(lines.empty()) << name;
    // The lock comes before any detection, so this line is first even for adapters that are then
    // refused.
    EXPECT_EQ(lines.front(), "USB adapter " +
                                 quarnell::UsbDeviceLock::key_for(libusb_get_device(rig.handle)) +
                                 " locked for exclusive access")
        << name;
    EXPECT_EQ(lines.back(), row.line) << name;
    switch (row.made) {
      case Made::none:
        EXPECT_EQ(radio, nullptr) << name;
        break;
      case Made::jaguar2: {
        // The cast checks the concrete class behind the returned radio, and a null result fails
        // the row before variant() is used.
        auto* j2 = dynamic_cast<RtlJaguar2Device*>(radio.get());
        ASSERT_NE(j2, nullptr) << name;
        EXPECT_EQ(int(j2->variant()), row.variant);
        EXPECT_EQ(lines[1], format("Creating RtlJaguar2Device (PID 0x{:04x}, chip-id 0x{:02x})",
                                   row.pid, row.chip_id))
            << name;
        EXPECT_EQ(j2->adapter().transport->ctrl_xfers(), 1u) << "the id read is not counted";
        break;
      }
      case Made::jaguar3: {
        auto* j3 = dynamic_cast<RtlJaguar3Device*>(radio.get());
        ASSERT_NE(j3, nullptr) << name;
        EXPECT_EQ(int(RtlJaguar3DeviceTestAccess::variant(*j3)), row.variant);
        EXPECT_EQ(lines[1], format("Creating RtlJaguar3Device (PID 0x{:04x}, chip-id 0x{:02x})",
                                   row.pid, row.chip_id))
            << name;
        EXPECT_EQ(RtlJaguar3DeviceTestAccess::adapter(*j3).transport->ctrl_xfers(), 1u);
        break;
      }
    }
    radio.reset();
  }
}

// A folder that cannot be opened counts as empty. The entries "." and ".." are in every folder and
// are left out.
bool folder_empty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  return n == 0;
}

TEST(CreateRadio, LockGivenOrTaken) {
  UsbRig rig(UsbRig::plain(0x0BDA, 0xB812, 0x0A));
  ASSERT_TRUE(rig.open());
  // A folder of its own, so that nothing else in the rig's folder can be taken for a lock file.
  const std::string dir = rig.bus.folder() + "/locks";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  quarnell::DeviceConfig config;
  config.usb.lock_dir = dir;
  WiFiDriver driver(rig.log.logger);

  // This lock was never acquired. The driver still accepts it as the caller's and takes none
  // itself, so no lock file appears.
  auto given = std::make_shared<quarnell::UsbDeviceLock>();
  auto radio = driver.CreateRadio(rig.handle, rig.ctx, given, config);
  ASSERT_NE(radio, nullptr);
  EXPECT_TRUE(folder_empty(dir));
  radio.reset();

  radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
  ASSERT_NE(radio, nullptr);
  EXPECT_FALSE(folder_empty(dir));
  // The radio holds the lock through its transport.
  EXPECT_EQ(quarnell::UsbDeviceLock().try_acquire(libusb_get_device(rig.handle), nullptr, dir), 1);
  // A lock held by someone else is a refusal, unlike a lock file that cannot be opened, which
  // further down only gives a warning. The first radio still holds the lock at this point.
  EXPECT_EQ(driver.CreateRadio(rig.handle, rig.ctx, nullptr, config), nullptr);
  EXPECT_EQ(rig.log.messages().back(),
            "USB adapter in use — refusing to open (adapter " +
                quarnell::UsbDeviceLock::key_for(libusb_get_device(rig.handle)) +
                " is already in use by another quarnell process)");
  radio.reset();
  // 0 means acquired, so the lock went away with the radio. The temporary object gives it up again
  // at the end of the statement.
  EXPECT_EQ(quarnell::UsbDeviceLock().try_acquire(libusb_get_device(rig.handle), nullptr, dir), 0);

  // The folder does not exist, so the lock file cannot be created in it.
  config.usb.lock_dir = dir + "/missing";
  radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
  EXPECT_NE(radio, nullptr) << "an unavailable lock file only warns";
  const std::string warning = "quarnell [W] USB adapter lock unavailable (cannot open lock file " +
                              dir + "/missing/quarnell-usb-" +
                              quarnell::UsbDeviceLock::key_for(libusb_get_device(rig.handle)) +
                              ".lock) — proceeding without exclusive access";
  // lines() keeps the prefix and level that messages() leaves out, so the match also proves that
  // this is a warning.
  const auto all = rig.log.lines();
  EXPECT_NE(std::find(all.begin(), all.end(), warning), all.end());
}

}  // namespace
