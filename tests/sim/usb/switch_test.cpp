// The USB 2/3 switch of a chip-backed adapter, made by another process as
// the program's helper does: the adapter comes back at SuperSpeed in USB 3
// mode, with 1024-byte endpoints and its chip at power-on.

#include "driver/clock.h"
#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using sim::usb::DeviceSpec;
using sim::usb::test::Opened;

TEST(UsbSwitch, ChipBackedAdapterComesBackOnUsb3WithAPowerOnChip) {
  // Two processes share the bus file's clock: the steady one.
  sim::usb::Bus bus;
  const int id = bus.add(DeviceSpec{.speed = LIBUSB_SPEED_HIGH, .extra = {{"back_after_s", 0.05}}});
  {
    Opened dev(bus, id);
    EXPECT_EQ(dev.read(0x00FF, 1), 0x00u);  // USB 2 mode
    EXPECT_EQ(libusb_get_max_packet_size(libusb_get_device(dev.handle), 0x84), 512);
    EXPECT_EQ(dev.write(0x0100, 0xAB, 1), 1);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The helper's sequence, ending with the trigger write the adapter
    // drops off the bus at.
    int code = 1;
    {
      Opened dev(bus, id);
      const uint32_t f = dev.read(0x00C4, 4);
      dev.write(0x00C4, (f & 0xFFF2FFFFu) + 0x00010000u + 0x00080000u, 4);
      dev.write(0x00C5, 0x04, 1);
      dev.write(0x0004, dev.read(0x0004, 2) | 0x0200u, 2);
      if (dev.write(0x00C4, dev.read(0x00C4, 4) | 0x00020000u, 4) == LIBUSB_ERROR_NO_DEVICE) code = 0;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Gone for the come-back delay, then back.
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  int listed = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listed == 0 && std::chrono::steady_clock::now() < give_up) {
    libusb_device** list = nullptr;
    listed = int(libusb_get_device_list(ctx, &list));
    if (listed == 1) {
      EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_SUPER);
      EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x84), 1024);
    }
    libusb_free_device_list(list, 1);
    if (listed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  libusb_exit(ctx);
  ASSERT_EQ(listed, 1);
  Opened dev(bus, id);
  EXPECT_EQ(dev.read(0x00FF, 1), 0x20u);
  EXPECT_EQ(dev.read(0x0100, 1), 0x00u);  // power-on
  EXPECT_EQ(dev.read(0x00F0, 4), 0x08002000u);
}

TEST(UsbSwitch, TowardsUsb2ItComesBackAtHighSpeedInUsb2Mode) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  sim::usb::Bus bus;
  const int id = bus.add(DeviceSpec{.speed = LIBUSB_SPEED_SUPER, .extra = {{"back_after_s", 0.5}}});
  {
    Opened dev(bus, id);
    EXPECT_EQ(dev.read(0x00FF, 1), 0x20u);
    const uint32_t f = dev.read(0x00C4, 4);
    EXPECT_EQ(dev.write(0x00C4, (f & 0xFFF2FFFFu) + 0x00010000u + 0x00040000u, 4), 4);
    EXPECT_EQ(dev.write(0x00C4, dev.read(0x00C4, 4) | 0x00020000u, 4), LIBUSB_ERROR_NO_DEVICE);
  }
  clock.advance(std::chrono::seconds(1));
  Opened dev(bus, id);
  EXPECT_EQ(libusb_get_device_speed(libusb_get_device(dev.handle)), LIBUSB_SPEED_HIGH);
  EXPECT_EQ(libusb_get_max_packet_size(libusb_get_device(dev.handle), 0x84), 512);
  EXPECT_EQ(dev.read(0x00FF, 1), 0x00u);
  EXPECT_EQ(dev.read(0x00C4, 4) & 0x000E0000u, 0x00040000u) << "the request stays, the trigger is spent";
}

}  // namespace
