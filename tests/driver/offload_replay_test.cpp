// Firmware-replayed table writes against the emulated RTL8822B: the batch
// page goes down the beacon queue, the command down the H2C queue, and the
// chip's firmware replays the entries into its registers.

#include "driver/halmac_cfg_param.h"
#include "driver/libusb_transport.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quarnell::HalmacCfgParam;
using testing_driver::UsbRig;

constexpr size_t kTxDesc = 48;
constexpr uint8_t kBeaconQueue = 0x10;
constexpr uint8_t kH2cQueue = 0x13;

// A bulk-OUT packet: TX descriptor (length, data offset, queue, checksum
// over its first 32 bytes) and the payload.
std::vector<uint8_t> with_descriptor(uint8_t queue, const uint8_t* data, size_t length) {
  // The buffer starts as zeros and the length goes in low byte first: 300, or 0x012C, gives 0x2C
  // and 0x01. Two bytes hold it, so a payload must stay below 65536 bytes.
  std::vector<uint8_t> out(kTxDesc + length, 0);
  out[0] = uint8_t(length);
  out[1] = uint8_t(length >> 8);
  out[2] = uint8_t(kTxDesc);
  out[5] = queue;
  uint16_t sum = 0;
  // XORs the 16 little-endian words of bytes 0 to 31. The checksum's own bytes, 28 and 29, must
  // still be zero here and the fields above already set, or the stored sum would not match the
  // descriptor.
  for (int k = 0; k < 16; ++k) sum ^= uint16_t(out[2 * k] | out[2 * k + 1] << 8);
  out[28] = uint8_t(sum);
  out[29] = uint8_t(sum >> 8);
  std::copy(data, data + length, out.begin() + kTxDesc);
  return out;
}

// An emulated chip with an opened USB transport. The callbacks hold a pointer to this object, so
// it has to outlive the HalmacCfgParam that uses them; the tests get this by declaring it first.
struct Replay : UsbRig {
  std::shared_ptr<quarnell::UsbTransport> t;
  sim::chip::Rtl8822b* chip = nullptr;
  uint16_t boundary = 0;
  uint8_t seq = 0;

  Replay() {
    add(sim::usb::DeviceSpec{});
    EXPECT_TRUE(open());
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    chip = bus.chip_as<sim::chip::Rtl8822b>(id);
    // The ASSERT macros of gtest return from the function, which a constructor does not allow, so
    // each test repeats this check as an ASSERT before it uses chip.
    EXPECT_NE(chip, nullptr);
    if (chip) chip->preset_brought_up(36, 20);
    t = transport();
    boundary = uint16_t(t->read16(0x0424) & 0x0FFF);
  }

  HalmacCfgParam::Transport callbacks() {
    HalmacCfgParam::Transport cb;
    cb.send_page = [this](uint16_t page, const uint8_t* data, uint32_t length) {
      // The page number is written before the data goes out, since the descriptor carries only the
      // length, offset and queue. A short transfer counts as a failure.
      if (!t->write16(0x0204, page)) return false;
      const auto packet = with_descriptor(kBeaconQueue, data, length);
      return t->tx_sync(0x05, packet.data(), packet.size(), 500) == int(packet.size());
    };
    cb.send_h2c = [this](const uint8_t* h2c) {
      const auto packet = with_descriptor(kH2cQueue, h2c, HalmacCfgParam::kH2cBytes);
      return t->tx_sync(0x07, packet.data(), packet.size(), 500) == int(packet.size());
    };
    cb.next_seq = [this] { return seq++; };
    cb.read_reg32 = [this](uint16_t a) { return t->read32(a); };
    cb.page = uint16_t(boundary + 16);
    cb.loc = 16;
    return cb;
  }
};

struct Written {
  char kind;  // 'b' baseband, 'm' MAC byte, 'r' RF
  uint16_t where;
  uint8_t path;
  uint32_t value;
};

// Builds 197 writes: 170 baseband, 17 MAC and 10 RF. The baseband ones cycle through 16 registers
// and the MAC ones through 6, so these are written repeatedly and only a replay in order leaves
// the right values.
std::vector<Written> table() {
  std::vector<Written> w;
  for (uint32_t i = 0; i < 170; ++i) {
    w.push_back({'b', uint16_t(0x0C00 + 4 * (i % 16)), 0, 0x01000000u * (i % 7) + i});
    if (i % 10 == 0) w.push_back({'m', uint16_t(0x0610 + (i / 10) % 6), 0, i & 0xFF});
    if (i % 17 == 0) w.push_back({'r', uint16_t(0x30 + i / 17), uint8_t((i / 17) & 1), 0xABC00000u | i});
  }
  return w;
}

TEST(OffloadReplay, TablesLandThroughTheFirmware) {
  Replay r;
  ASSERT_NE(r.chip, nullptr);
  HalmacCfgParam writer(r.callbacks(), r.log.logger);
  const auto writes = table();
  for (const auto& w : writes) {
    if (w.kind == 'b') writer.bb_write(w.where, w.value);
    if (w.kind == 'm') writer.mac_write(w.where, w.value, 1);
    if (w.kind == 'r') writer.rf_write(w.path, uint8_t(w.where), w.value);
  }
  EXPECT_TRUE(writer.flush());
  EXPECT_TRUE(writer.ok);
  EXPECT_EQ(writer.total, writes.size());
  for (const auto& w : writes) {
    // Finds the last value the table gives this register. 0x0C00 is written for i = 0, 16 and so
    // on up to 160, so it must end as 0x060000A0.
    uint32_t last = 0;
    for (const auto& x : writes)
      if (x.kind == w.kind && x.where == w.where && x.path == w.path) last = x.value;
    if (w.kind == 'b') EXPECT_EQ(r.chip->peek(w.where, 4), last) << std::hex << w.where;
    if (w.kind == 'm') EXPECT_EQ(r.chip->peek(w.where, 1), last) << std::hex << w.where;
    // Only 20 bits of an RF value are kept, so the 0xABC at its top must be gone: 0xABC00011 reads
    // back as 0x00011.
    if (w.kind == 'r') EXPECT_EQ(r.chip->rf(w.path, uint8_t(w.where)), last & 0xFFFFF);
  }
  const auto lines = r.log.messages();
  for (const auto& l : lines) EXPECT_EQ(l.find("HalMAC"), std::string::npos) << l;
}

// An ignored command or a batch that is not replayed looks like a success to the sender, so it is
// the readback that gives it away. A refused page or command fails at the transfer itself, and no
// readback line is expected.
TEST(OffloadReplay, EachFaultFallsBack) {
  struct Row {
    const char* name;
    void (*set)(sim::chip::ChipFaults&);
    bool readback_line;
  };
  const Row rows[] = {
      {"H2C ignored", [](sim::chip::ChipFaults& f) { f.h2c_ignored = true; }, true},
      {"not replayed", [](sim::chip::ChipFaults& f) { f.offload_not_replayed = true; }, true},
      {"page refused", [](sim::chip::ChipFaults& f) { f.page_refused = true; }, false},
      {"H2C refused", [](sim::chip::ChipFaults& f) { f.h2c_refused = true; }, false},
  };
  for (const auto& row : rows) {
    Replay r;
    ASSERT_NE(r.chip, nullptr);
    sim::chip::ChipFaults faults;
    row.set(faults);
    r.chip->set_chip_faults(faults);
    // Setting up the rig may log too, so only lines after this point are judged.
    const size_t before = r.log.messages().size();
    HalmacCfgParam writer(r.callbacks(), r.log.logger);
    writer.mac_write(0x0610, 0x12, 1);
    writer.bb_write(0x0C04, 0x5A5A5A5A);
    EXPECT_FALSE(writer.flush()) << row.name;
    EXPECT_FALSE(writer.ok) << row.name;
    EXPECT_EQ(writer.total, 0u) << row.name;
    const auto all = r.log.messages();
    const std::vector<std::string> lines(all.begin() + long(before), all.end());
    ASSERT_FALSE(lines.empty()) << row.name;
    EXPECT_EQ(lines.back(), "HalMAC cfg_param: flush failed (2 cmds) — falling back") << row.name;
    if (row.readback_line) {
      ASSERT_GE(lines.size(), 2u) << row.name;
      EXPECT_EQ(lines[lines.size() - 2],
                "HalMAC cfg_param: readback 0x0c04=0x00000000 != sent 0x5a5a5a5a — firmware did "
                "not replay the batch")
          << row.name;
    }
  }
}

}  // namespace
