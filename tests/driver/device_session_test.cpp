// Adapter lock, interface claim with reset, reopen after re-enumeration and
// the session's teardown order, on the fake bus.

#include "driver/device_session.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quarnell::UsbDeviceLock;
using testing_driver::UsbRig;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bus 20 with ports 1 and 2 is what yields the key "20-1.2" and the lock file name that the tests
// below spell out; changing either breaks those texts.
sim::usb::DeviceSpec at_20_1_2(uint16_t vid = 0x0BDA, uint16_t pid = 0xB812) {
  sim::usb::DeviceSpec s;
  s.vid = vid;
  s.pid = pid;
  s.bus = 20;
  s.ports = {1, 2};
  return s;
}

// libusb_get_device adds no reference, so the result is good only while the rig's handle stays
// open.
libusb_device* device_of(UsbRig& rig) { return libusb_get_device(rig.handle); }

// The key is the bus number and the port path joined by dots. When the ports cannot be read it
// falls back to the device address, so bus 20 and address 5 give "20-a5".
TEST(UsbDeviceLock, KeysAndPaths) {
  UsbRig rig(at_20_1_2());
  sim::usb::DeviceSpec no_ports = at_20_1_2();
  no_ports.ports = {3};
  no_ports.extra = {{"ports_error", LIBUSB_ERROR_OTHER}, {"address", 5}};
  rig.add(no_ports);
  // This test only lists devices and does not call rig.open(), so it sets up the context itself.
  ASSERT_EQ(libusb_init(&rig.ctx), 0);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(rig.ctx, &list);
  std::vector<std::string> keys;
  for (ssize_t i = 0; i < n; ++i) keys.push_back(UsbDeviceLock::key_for(list[i]));
  // The 1 also drops the list's device references, which is fine here because the keys are already
  // copied out as strings.
  if (list) libusb_free_device_list(list, 1);
  // Sorted because the order in which libusb lists devices is not part of what is tested.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"20-1.2", "20-a5"}));
  EXPECT_EQ(UsbDeviceLock::key_for(nullptr), "unknown");

  struct Row {
    const char* dir;
    const char* path;
  };
  // An empty folder means /tmp, and trailing slashes are dropped before the name is joined on:
  // "/var/lock//" gives a single slash, and "/" does not become "//". A relative folder stays
  // relative.
  const Row rows[] = {
      {"", "/tmp/quarnell-usb-20-1.2.lock"},
      {"/tmp/", "/tmp/quarnell-usb-20-1.2.lock"},
      {"/var/lock//", "/var/lock/quarnell-usb-20-1.2.lock"},
      {"/", "/quarnell-usb-20-1.2.lock"},
      {"D", "D/quarnell-usb-20-1.2.lock"},
  };
  for (const auto& row : rows) EXPECT_EQ(UsbDeviceLock::path_for(row.dir, "20-1.2"), row.path);
}

// Covers one holder against a second lock object in the same process and against a child process.
TEST(UsbDeviceLock, HoldsTheFileAndRefusesASecondHolder) {
  UsbRig rig(at_20_1_2());
  ASSERT_TRUE(rig.open());
  const std::string dir = rig.bus.folder() + "/locks";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Both spellings of the folder must lead to the same path. The second pass can lock only if the
  // first pass's lock was released when it went out of scope.
  for (const std::string& given : {dir + "/", dir}) {
    UsbDeviceLock lock;
    std::string why;
    ASSERT_EQ(lock.try_acquire(device_of(rig), &why, given), 0) << why;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.key, "20-1.2");
    EXPECT_EQ(lock.path, dir + "/quarnell-usb-20-1.2.lock");
    // On the second pass the file is still there from the first, so a line appended instead of
    // rewritten would show the process id twice.
    EXPECT_EQ(slurp(lock.path), std::to_string(::getpid()) + "\n");
    const int fd = lock.fd;
    EXPECT_EQ(lock.try_acquire(device_of(rig), &why, given), 0);
    EXPECT_EQ(lock.fd, fd) << "a held lock is left as it is";

    UsbDeviceLock second;
    // The refusal has to work inside one process too, where fcntl record locks would let the
    // second holder in; an flock on a separately opened file does not.
    EXPECT_EQ(second.try_acquire(device_of(rig), &why, given), 1);
    EXPECT_EQ(why, "adapter 20-1.2 is already in use by another quarnell process");
    EXPECT_FALSE(second.held());

    // The child inherits the parent's descriptors, yet its own attempt opens the file anew and
    // must be refused like any other.
    const pid_t child = ::fork();
    if (child == 0) {
      UsbDeviceLock in_child;
      // The null device, whose key is "unknown", must lock first: that proves the child can lock
      // in this folder, so the 1 that follows really means the adapter is taken. _exit skips the
      // destructors and the test framework's own exit work, which belong to the parent.
      _exit(in_child.try_acquire(nullptr, nullptr, dir) == 0 &&
                    UsbDeviceLock().try_acquire(device_of(rig), nullptr, given) == 1
                ? 0
                : 1);
    }
    int status = 0;
    // Waiting here also means no inherited copy of the descriptors is left when the next pass asks
    // for the same lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "across a fork";
  }
  // Both locks above are gone: the file stays, and locks again.
  UsbDeviceLock again;
  EXPECT_EQ(again.try_acquire(device_of(rig), nullptr, dir), 0);
}

// try_acquire answers 0 when the lock is held, 1 when another holder has it and 2 when the lock
// file cannot be used. The cases here must give 2 and leave the contents they found untouched.
TEST(UsbDeviceLock, RefusesAPlantedFile) {
  UsbRig rig(at_20_1_2());
  ASSERT_TRUE(rig.open());
  const std::string dir = rig.bus.folder();
  const std::string path = dir + "/quarnell-usb-20-1.2.lock";
  const std::string target = dir + "/precious";
  struct Row {
    const char* name;
    // Puts the unwanted file at path and returns 0 on success, as the system calls it wraps do.
    int (*plant)(const std::string& target, const std::string& path);
  };
  const Row rows[] = {
      {"symbolic link", [](const std::string& t, const std::string& p) { return ::symlink(t.c_str(), p.c_str()); }},
      {"hard link", [](const std::string& t, const std::string& p) { return ::link(t.c_str(), p.c_str()); }},
      {"file of another user",
       [](const std::string&, const std::string& p) {
         // The temporary stream closes at the end of this statement, so the text is written out
         // before the file changes owner.
         std::ofstream(p) << "keep";
         return ::chown(p.c_str(), 65534, 65534);
       }},
  };
  for (const auto& row : rows) {
    // Giving a file to another user needs root, so this row is skipped for everyone else.
    if (std::string(row.name) == "file of another user" && ::geteuid() != 0) continue;
    // The target is written first because a hard link needs an existing file. Removing the path
    // afterwards takes away only the link or file left by the previous row, not the target.
    std::ofstream(target) << "keep";
    ::unlink(path.c_str());
    ASSERT_EQ(row.plant(target, path), 0) << row.name;
    UsbDeviceLock lock;
    std::string why;
    const int rc = lock.try_acquire(device_of(rig), &why, dir);
    EXPECT_EQ(rc, 2) << row.name;
    // The two messages tell the cases apart: the symbolic link is reported as a plain failure to
    // open, the others as a file that is not private and regular.
    if (std::string(row.name) == "symbolic link") {
      EXPECT_EQ(why, "cannot open lock file " + path) << row.name;
    } else {
      EXPECT_EQ(why, "cannot open lock file " + path + " (not a private regular file)") << row.name;
    }
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(slurp(target), "keep") << row.name;
    // For both link rows this reads the target through the link; for the other user's file it is
    // the only check of the contents.
    EXPECT_EQ(slurp(path), "keep") << row.name << ": never truncated";
  }
}

TEST(UsbDeviceLock, AnyFolderTextAnswersAtWorstTwo) {
  UsbRig rig(at_20_1_2());
  ASSERT_TRUE(rig.open());
  const std::string dir = rig.bus.folder();
  std::ofstream(dir + "/victim") << "keep";
  // The 5000-character name exceeds the usual path limits. In the row with the zero byte, a path
  // passed on as a C string would end at "/victim" and open that file, which is why its contents
  // are checked after the loop.
  const std::string rows[] = {
      dir + "/no/such/folder",
      std::string(5000, 'a'),
      dir + "/victim",  // a file, not a folder
      dir + "/victim" + std::string(1, '\0') + "/x",
      "/proc",
  };
  for (const auto& folder : rows) {
    UsbDeviceLock lock;
    std::string why;
    // The length serves as the label because the texts themselves can be very long or hold a zero
    // byte.
    EXPECT_EQ(lock.try_acquire(device_of(rig), &why, folder), 2) << folder.size();
    EXPECT_EQ(why, "cannot open lock file " + UsbDeviceLock::path_for(folder, "20-1.2"));
    EXPECT_FALSE(lock.held());
  }
  EXPECT_EQ(slurp(dir + "/victim"), "keep");
}

TEST(FindWifiInterface, PicksTheFirstCompleteVendorInterface) {
  struct Row {
    const char* layout;
    int want;
  };
  const Row rows[] = {{"default", 0}, {"composite", 1}, {"no_in", 0}, {"no_out", 0}};
  for (const auto& row : rows) {
    auto spec = at_20_1_2();
    spec.layout = row.layout;
    UsbRig rig(spec);
    ASSERT_TRUE(rig.open());
    EXPECT_EQ(quarnell::find_wifi_interface(rig.handle), row.want) << row.layout;
  }
  // Null gives 0, the same number as a real first interface, so a result of 0 alone does not prove
  // that an interface was found.
  EXPECT_EQ(quarnell::find_wifi_interface(nullptr), 0);
}

// One way through claim_interface_then_reset. The lines are the complete log in order, so an extra
// message fails the row, while the calls are compared after filtering.
struct Claim {
  const char* name;
  sim::usb::DeviceSpec spec;
  bool reset;
  bool lock_elsewhere;
  bool missing_dir;
  int want;
  std::vector<std::string> lines;
  std::vector<std::string> calls;  // claim-related calls, in order
};

TEST(ClaimInterface, Paths) {
  // Builds the usual adapter with settings for the fake bus in extra, which make a call fail or
  // behave differently, and other ids where a row needs them.
  auto with = [](nlohmann::json extra, uint16_t vid = 0x0BDA, uint16_t pid = 0xB812) {
    auto s = at_20_1_2(vid, pid);
    s.extra = std::move(extra);
    return s;
  };
  const std::string locked = "USB adapter 20-1.2 locked for exclusive access";
  // The order of calls is the rule being kept. A kernel driver is detached before the claim, and a
  // reset is followed by a second claim. After a re-enumeration the handle is stale, so no second
  // claim is tried. Product id 0xC832 is claimed once, with no reset although one was asked for.
  // When the lock is held elsewhere, none of these calls is made.
  const Claim rows[] = {
      {"plain", at_20_1_2(), false, false, false, 0, {locked}, {"libusb_claim_interface"}},
      {"with reset",
       at_20_1_2(),
       true,
       false,
       false,
       0,
       {locked},
       {"libusb_claim_interface", "libusb_reset_device", "libusb_claim_interface"}},
      {"kernel driver detached",
       with({{"kernel_driver", true}}),
       false,
       false,
       false,
       0,
       {locked},
       {"libusb_detach_kernel_driver", "libusb_claim_interface"}},
      {"busy",
       with({{"claim_error", LIBUSB_ERROR_BUSY}}),
       false,
       false,
       false,
       LIBUSB_ERROR_BUSY,
       {locked,
        "USB interface 0 is BUSY — another process is already using this adapter; refusing to "
        "open"},
       {"libusb_claim_interface"}},
      {"claim fails",
       with({{"claim_error", LIBUSB_ERROR_IO}}),
       false,
       false,
       false,
       LIBUSB_ERROR_IO,
       {locked, "libusb_claim_interface(0) failed: LIBUSB_ERROR_IO (-1)"},
       {"libusb_claim_interface"}},
      {"reset re-enumerates",
       with({{"reset", "reenumerate"}}),
       true,
       false,
       false,
       LIBUSB_ERROR_NOT_FOUND,
       {locked, "libusb_reset_device: device re-enumerated, handle is stale — close and reopen"},
       {"libusb_claim_interface", "libusb_reset_device"}},
      {"Kestrel id",
       with(nlohmann::json::object(), 0x0BDA, 0xC832),
       true,
       false,
       false,
       0,
       {locked,
        "Kestrel adapter: skipping USB reset (power-on owns state cleanup; a reset drops running "
        "firmware into ROM/ZeroCD)"},
       {"libusb_claim_interface"}},
      {"lock held elsewhere",
       at_20_1_2(),
       true,
       true,
       false,
       LIBUSB_ERROR_BUSY,
       {"USB adapter in use — refusing to open (adapter 20-1.2 is already in use by another "
        "quarnell process)"},
       {}},
  };
  for (const auto& row : rows) {
    UsbRig rig(row.spec);
    ASSERT_TRUE(rig.open()) << row.name;
    const std::string dir = rig.bus.folder();
    UsbDeviceLock other;
    // Taken before the call under test and kept until the end of the pass, so the adapter stays
    // locked throughout.
    if (row.lock_elsewhere) ASSERT_EQ(other.try_acquire(device_of(rig), nullptr, dir), 0);
    rig.bus.log_calls();
    std::shared_ptr<UsbDeviceLock> lock;
    const int rc =
        quarnell::claim_interface_then_reset(rig.handle, 0, rig.log.logger, row.reset, lock, dir);
    EXPECT_EQ(rc, row.want) << row.name;
    EXPECT_EQ(rig.log.messages(), row.lines) << row.name;
    std::vector<std::string> calls;
    // Other libusb calls are left out on purpose, so the function may look up descriptors or the
    // like without breaking the table.
    for (const auto& n : rig.call_names())
      if (n == "libusb_claim_interface" || n == "libusb_reset_device" ||
          n == "libusb_detach_kernel_driver")
        calls.push_back(n);
    EXPECT_EQ(calls, row.calls) << row.name;
    // The caller's pointer is filled exactly when the claim succeeds; after a failure there must
    // be no lock object left in it.
    EXPECT_EQ(bool(lock), rc == 0) << row.name;
    if (rc == 0) EXPECT_TRUE(lock->held()) << row.name;
    // Skipped when the other lock holds the adapter, since the probe would then be refused
    // whatever the function had done.
    if (!row.lock_elsewhere) {
      // On failure the lock went with the claim; on success it is held.
      UsbDeviceLock probe;
      EXPECT_EQ(probe.try_acquire(device_of(rig), nullptr, dir), rc == 0 ? 1 : 0) << row.name;
    }
  }
}

// Failing to create the lock file is no reason to refuse the adapter: the claim still returns 0,
// with a warning. A lock held by someone else, as in the table above, does refuse it.
TEST(ClaimInterface, MissingLockFolderOnlyWarns) {
  UsbRig rig(at_20_1_2());
  ASSERT_TRUE(rig.open());
  const std::string dir = rig.bus.folder() + "/missing";
  // Starts out filled, so the null afterwards shows that the function cleared it and did not
  // merely leave it alone.
  std::shared_ptr<UsbDeviceLock> lock = std::make_shared<UsbDeviceLock>();
  EXPECT_EQ(quarnell::claim_interface_then_reset(rig.handle, 0, rig.log.logger, false, lock, dir), 0);
  EXPECT_FALSE(lock) << "no lock could be had";
  EXPECT_EQ(rig.log.lines(),
            (std::vector<std::string>{
                "quarnell [W] USB adapter lock unavailable (cannot open lock file " + dir +
                "/quarnell-usb-20-1.2.lock) — leaning on the kernel interface claim for "
                "exclusivity"}));
  EXPECT_EQ(quarnell::claim_interface_then_reset(nullptr, 0, rig.log.logger, false, lock, dir),
            LIBUSB_ERROR_NO_DEVICE);
}

// Here the stale handle is not the end: the function waits for the same ids to come back on the
// same bus, opens the device again and takes the lock anew.
TEST(ClaimInterface, ReopenAfterReEnumeration) {
  struct Row {
    const char* name;
    nlohmann::json extra;
    int want;
    std::string last_line;
  };
  // The first device returns after 600 ms, inside the 1000 ms allowed; the second stays away, so
  // the full wait has to run out.
  const Row rows[] = {
      {"back after 600 ms",
       {{"reset", "reenumerate"}, {"reset_back_after_s", 0.6}},
       0,
       "re-opened 0bda:b812 after reset re-enumeration"},
      {"never back",
       {{"reset", "never"}},
       LIBUSB_ERROR_NOT_FOUND,
       "device did not re-enumerate as 0bda:b812 within 1000 ms"},
  };
  for (const auto& row : rows) {
    auto spec = at_20_1_2();
    spec.extra = row.extra;
    UsbRig rig(spec);
    ASSERT_TRUE(rig.open());
    std::shared_ptr<UsbDeviceLock> lock;
    const auto start = rig.clock.now();
    // The rig's own handle is passed in and changed by the call: on success it is usable again, on
    // failure it is null, so the caller has nothing left to close.
    const int rc = quarnell::claim_interface_reset_reopen(rig.ctx, rig.handle, rig.log.logger,
                                                          true, lock, rig.bus.folder(), 1000);
    EXPECT_EQ(rc, row.want) << row.name;
    const auto lines = rig.log.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "USB reset re-enumerated the device — waiting for it to return on bus 20 "
                        "(up to 1000 ms)"),
              lines.end())
        << row.name;
    if (rc == 0) {
      EXPECT_NE(rig.handle, nullptr);
      EXPECT_TRUE(lock && lock->held());
      // Guards the index below, as size() - 2 would wrap around for a shorter log.
      ASSERT_GE(lines.size(), 2u);
      // The reopen is logged before the lock, so the lock message belongs to the new handle and
      // not to the one lost in the reset.
      EXPECT_EQ(lines[lines.size() - 2], row.last_line);
      EXPECT_EQ(lines.back(), "USB adapter 20-1.2 locked for exclusive access");
      EXPECT_LE(rig.clock.now() - start, std::chrono::milliseconds(1000));
    } else {
      EXPECT_EQ(rig.handle, nullptr);
      EXPECT_EQ(lines.back(), row.last_line);
      // The mirror of the check above: giving up before the time is over would be a failure too.
      EXPECT_GE(rig.clock.now() - start, std::chrono::milliseconds(1000));
    }
  }
}

// A radio that checks, as it goes, that the interface is still claimed and
// the lock still held.
class WatchedRadio : public IRadio {
 public:
  // Runs from the destructor, which lets a test look at the session at the moment its radio goes
  // away.
  std::function<void()> on_destroy;
  ~WatchedRadio() override {
    if (on_destroy) on_destroy();
  }
  void Init(RxCallback, SelectedChannel) override {}
  void InitWrite(SelectedChannel) override {}
  void StartRxLoop(RxCallback) override {}
  void SetMonitorChannel(SelectedChannel) override {}
  bool send_packet(const uint8_t*, size_t) override { return false; }
  SelectedChannel GetSelectedChannel() override { return {}; }
  void SetCcaMode(bool) override {}
};

// The radio must go first, while the interface is claimed and the lock is held; then come release,
// close and exit, and the adapter can be locked again afterwards.
TEST(DeviceSession, CloseTearsDownInOrderOnce) {
  // The second pass makes the release fail, which must not keep the handle and the context from
  // being closed.
  for (bool release_fails : {false, true}) {
    auto spec = at_20_1_2();
    if (release_fails) spec.extra = {{"release_error", LIBUSB_ERROR_NO_DEVICE}};
    UsbRig rig(spec);
    ASSERT_TRUE(rig.open());
    rig.bus.log_calls();
    const std::string dir = rig.bus.folder();
    quarnell::DeviceSession session(rig.log.logger);
    ASSERT_EQ(quarnell::claim_interface_then_reset(rig.handle, 0, rig.log.logger, false,
                                                   session.lock, dir),
              0);
    session.handle = rig.handle;
    session.context = rig.ctx;
    rig.handle = nullptr;  // the session owns them now
    rig.ctx = nullptr;
    auto radio = std::make_unique<WatchedRadio>();
    // Without this flag the test would pass if the callback never ran, since its checks would
    // simply be missing.
    bool checked = false;
    radio->on_destroy = [&] {
      checked = true;
      for (const auto& n : rig.call_names()) EXPECT_NE(n, "libusb_release_interface");
      // Uses the session's handle to find the device, so the handle must still be open here. The
      // answer 1 means the session's lock is still in force.
      EXPECT_EQ(UsbDeviceLock().try_acquire(libusb_get_device(session.handle), nullptr, dir), 1)
          << "lock released too early";
    };
    session.radio = std::move(radio);
    session.close();
    EXPECT_TRUE(checked);
    std::vector<std::string> teardown;
    for (const auto& n : rig.call_names())
      if (n == "libusb_release_interface" || n == "libusb_close" || n == "libusb_exit")
        teardown.push_back(n);
    EXPECT_EQ(teardown, (std::vector<std::string>{"libusb_release_interface", "libusb_close",
                                                  "libusb_exit"}));
    // Counts all recorded calls, so a second close that touches libusb in whatever way is noticed.
    const size_t calls = rig.bus.calls().size();
    session.close();
    EXPECT_EQ(rig.bus.calls().size(), calls) << "a second close does nothing";
    // An error in the release is logged with its code, -4 for LIBUSB_ERROR_NO_DEVICE. Otherwise
    // the lock message from the start is still the last one, as close adds none.
    EXPECT_EQ(rig.log.messages().back(), release_fails
                                             ? "libusb_release_interface rc=-4 (device already gone?)"
                                             : "USB adapter 20-1.2 locked for exclusive access");
    // Only now may another holder lock the adapter.
    EXPECT_EQ(::access((dir + "/quarnell-usb-20-1.2.lock").c_str(), F_OK), 0);
    // The file is opened by name because the device and context are gone, so there is no libusb
    // device left to take a key from.
    const int fd = ::open((dir + "/quarnell-usb-20-1.2.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a lock that was not released fail at once instead of hanging the test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

}  // namespace
