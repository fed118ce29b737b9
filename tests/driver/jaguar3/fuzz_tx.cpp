// libFuzzer: arbitrary frames through build_tx_block and send_packets on
// a radio brought up once on the emulated RTL8822C, with a transport that
// keeps what it is given. The input is a run of frames, each a 16-bit
// little-endian length and that many bytes (cut at the input's end).
#include "driver/clock.h"
#include "driver/jaguar3/tx_desc.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/jaguar3/test_access.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Bulk-OUT checked for a whole descriptor and kept in place of the chip.
class Capture final : public quarnell::ITransport {
 public:
  explicit Capture(std::shared_ptr<sim::chip::ChipTransport> t) : t_(std::move(t)) {}
  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t a) override { return t_->read8(a); }
  uint16_t read16(uint16_t a) override { return t_->read16(a); }
  uint32_t read32(uint16_t a) override { return t_->read32(a); }
  bool write8(uint16_t a, uint8_t v) override { return t_->write8(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return t_->write16(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return t_->write32(a, v); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return t_->write_bytes(a, d, n); }
  bool write32_wide(uint32_t a, uint32_t v) override { return t_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return t_->read32_wide(a); }
  void write_batch_begin() override { t_->write_batch_begin(); }
  bool write_batch_end() override { return t_->write_batch_end(); }
  void flush_writes() override { t_->flush_writes(); }
  uint64_t ctrl_xfers() const override { return t_->ctrl_xfers(); }
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return true; }
  // Unlike the data path below, this call still reaches the emulated chip, so whatever the driver
  // sends through it is processed there.
  int tx_sync(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync(e, d, n, ms); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t* d, size_t n, int) override {
    // The length is tested first because the next two lines read the first eight bytes of the
    // descriptor.
    if (n < jaguar3::kTxDescBytes) std::abort();
    // Bits 24 to 28 of the second word count padding in units of 8 bytes: a field of 1 means 8
    // bytes between descriptor and payload, the largest, 31, means 248.
    const size_t pad = 8 * ((jaguar3::le32(d + 4) >> 24) & 0x1F);
    const size_t payload = jaguar3::le32(d) & 0xFFFF;
    if (jaguar3::kTxDescBytes + pad + payload > n) std::abort();  // a frame outside its block
    // 1024 is the max_packet of the link that Radio sets up, so the two numbers have to change
    // together.
    if (n % 1024 == 0) std::abort();                              // would need a zero-length packet
    kept.assign(d, d + n);
    return int(n);
  }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return -7; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return t_->usb_info(); }
  TxStats tx_stats() const override { return {}; }
  std::vector<uint8_t> kept;

 private:
  std::shared_ptr<sim::chip::ChipTransport> t_;
};

// Members are built from top to bottom and the order matters: installed needs clock, capture needs
// chip, adapter needs capture, and dev needs adapter. The constructor body runs last, once all of
// them exist, and destruction goes in reverse.
struct Radio {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  std::shared_ptr<Logger> logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    l->sink.enabled = false;
    return l;
  }();
  sim::chip::Rtl8822c chip{sim::chip::Die::c, sim::chip::Options{}, [] {
                             sim::chip::Link link;
                             link.vid = 0x0BDA;
                             link.pid = 0xC812;
                             link.speed = 4;
                             link.max_packet = 1024;
                             return link;
                           }()};
  quarnell::DeviceConfig config = [] {
    quarnell::DeviceConfig c;
    // The same number as the frame limit in the input loop, so raising one calls for a look at the
    // other.
    c.tx.agg_max = 8;
    c.tx.report = 3;
    c.tx.desc_option = 2;
    c.rx.enable_with_tx = true;
    return c;
  }();
  std::shared_ptr<Capture> capture = std::make_shared<Capture>(std::make_shared<sim::chip::ChipTransport>(chip));
  RtlAdapter adapter{capture, logger, config};
  RtlJaguar3Device dev{adapter, logger, jaguar3::ChipVariant::kRtl8822c, config};
  Radio() { dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0}); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bring-up runs on the first input only. Device state then carries over from input to input, so
  // a result can depend on the inputs before it.
  static Radio radio;
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  // A single byte left at the end cannot hold a length and is ignored.
  while (at + 2 <= size && frames.size() < 8) {
    // The loop condition keeps size - at - 2 from wrapping. With the length bytes 05 00 and three
    // bytes left, n is 3; a length of 0 gives an empty frame, which is kept.
    const size_t n = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, size - at - 2);
    frames.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  // The views point into the buffers owned by frames, so frames must stay unchanged until
  // send_packets returns.
  std::vector<TxPacketView> views;
  for (const auto& f : frames) {
    // Each frame alone, in a block of exactly its room.
    std::vector<uint8_t> out(f.size() + jaguar3::kTxDescBytes + 8);
    radio.dev.build_tx_block(f.data(), f.size(), out.data(), 1, {});
    // data() of an empty vector may or may not be null; passing nullptr makes the empty case the
    // same on each run.
    views.push_back({f.empty() ? nullptr : f.data(), f.size()});
  }
  radio.dev.send_packets(views.data(), views.size());
  return 0;
}
