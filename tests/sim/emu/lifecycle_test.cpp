// An adapter that leaves the bus while it streams: at a bank of its
// stream, taken off, or unplugged and plugged in again, which power-cycles
// its chip.

#include "tests/sim/emu/emu.h"

namespace sim::emu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Lifecycle : public EmuTest {};

// The devices listed with these ids: (vid, pid, address, speed).
std::vector<std::array<int, 4>> listed(libusb_context* ctx) {
  std::vector<std::array<int, 4>> out;
  libusb_device** list = nullptr;
  // On an error the count is negative and the list stays null, so the loop is skipped and the
  // result is empty.
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(list[i], &d);
    out.push_back({d.idVendor, d.idProduct, libusb_get_device_address(list[i]), libusb_get_device_speed(list[i])});
  }
  // The 1 also drops the references on the devices, which is fine because only plain numbers have
  // been copied out.
  if (list != nullptr) libusb_free_device_list(list, 1);
  return out;
}

TEST_F(Lifecycle, UnpluggedAtABankItsTransfersEndWithNoDevice) {
  Adapter a = brought_up(with_faults({{{"kind", "stream"}, {"what", "unplug"}, {"bank", 2}}}));
  InOrderReader reader(a.handle(), a.ctx(), 256);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
  Bank b;
  for (uint32_t k = 0; k < 2; ++k) {
    // The transfers read here are not posted again, which the count of those left over below
    // relies on.
    ASSERT_TRUE(read_bank(reader, b, 200, false)) << b.error;
    EXPECT_EQ(b.stamp[0], k);
  }
  // Not a byte of bank 2: every transfer still posted ends NO_DEVICE.
  Packet p;
  int gone = 0;
  // Ends once the reader has no transfer left in order.
  while (take(reader, p, 20, false)) {
    EXPECT_EQ(p.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_TRUE(p.bytes.empty());
    ++gone;
  }
  // A bank takes five transfers, four parts and a trailer, so two banks used 10 of the 256.
  EXPECT_EQ(gone, 256 - 10);
  EXPECT_EQ(a.chip->stream().frames, 10u);
  // The loss must show both through the register wrapper and as libusb's own error code.
  EXPECT_THROW(a.reg->rd(0x00F0, 4), UsbError);
  uint8_t v[4];
  EXPECT_EQ(libusb_control_transfer(a.handle(), 0xC0, 5, 0x00F0, 0, v, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_TRUE(listed(a.ctx()).empty());
}

TEST_F(Lifecycle, ReplugBringsTheAdapterBackWithANewAddressAndAPowerOnChip) {
  Adapter a = brought_up();
  const auto before = listed(a.ctx());
  ASSERT_EQ(before.size(), 1u);
  {
    // The reader has a scope of its own because its destructor still needs the context and the
    // handle, which are closed further down.
    InOrderReader reader(a.handle(), a.ctx(), 8);
    StreamSetup s;
    s.test_pattern = true;
    ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
    Bank b;
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    bus_.replug(a.id, 0.5, LIBUSB_SPEED_SUPER);
    // Bank 1's first three parts had come; what was still posted goes.
    Packet p;
    std::vector<int> statuses;
    while (take(reader, p, 20, false)) statuses.push_back(p.status);
    // Eight transfers are posted: three had completed with data before the unplug, and the resize
    // fills the other five places with NO_DEVICE.
    std::vector<int> expected(3, LIBUSB_TRANSFER_COMPLETED);
    expected.resize(8, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(statuses, expected);
  }
  EXPECT_EQ(a.reg->alive(), false);
  EXPECT_TRUE(listed(a.ctx()).empty());
  // Checked on both sides of the half second: still gone at 499 ms, back at 500.
  clock_.advance(499ms);
  EXPECT_TRUE(listed(a.ctx()).empty());
  clock_.advance(1ms);
  const auto after = listed(a.ctx());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], 0x0BDA);
  EXPECT_EQ(after[0][1], 0xB812);
  EXPECT_NE(after[0][2], before[0][2]) << "a new address";
  EXPECT_EQ(after[0][3], LIBUSB_SPEED_SUPER);
  // The old handle is closed before the device is opened again. The register wrapper in the
  // adapter still refers to that handle, so a new one is made on the new handle.
  a.usb.reset();
  Opened again(bus_, a.id);
  Reg reg(again.handle, true);
  EXPECT_EQ(reg.rd(0x00F0, 4), 0x08002000u);
  EXPECT_EQ(reg.rd(0x00FC, 1), 0x0Au);
  EXPECT_EQ(reg.rd(0x0080, 2), 0u) << "no firmware";
  EXPECT_EQ(reg.rd(0x0100, 2), 0u);
  EXPECT_EQ(reg.rd(0x00FF, 1), 0x20u);
  // Asked for again, not taken from the adapter, whose pointer dates from before the replug.
  auto* chip = bus_.chip_as<Rtl8822b>(a.id);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->firmware().program, sim::chip::Program::none);
  EXPECT_FALSE(chip->stream().running);
}

TEST_F(Lifecycle, ARemovedAdapterTakesItsChipAlong) {
  Adapter a = brought_up();
  bus_.remove(a.id);
  EXPECT_FALSE(a.reg->alive());
  EXPECT_TRUE(listed(a.ctx()).empty());
  // From here on the adapter's own chip pointer must not be used.
  EXPECT_EQ(bus_.chip(a.id), nullptr);
}

}  // namespace
}  // namespace sim::emu::test
