// Building a TX block from any frame: refused, or built inside a block of
// descriptor, pad and 802.11 frame; nothing read outside the frame (the
// input is an exact heap copy) and nothing written outside the block.
// The first byte picks the pad and whether A-MPDU fields and TX reports
// are on; the rest is the frame.

#include "driver/jaguar2/tx_path.h"
#include "driver/rtl_adapter.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Path {
  std::shared_ptr<Logger> logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    return l;
  }();
  sim::chip::Rtl8822b chip{{}, [] {
                             sim::chip::Link link;
                             link.vid = 0x0BDA;
                             link.pid = 0xB812;
                             return link;
                           }()};
  std::shared_ptr<sim::chip::ChipTransport> transport = std::make_shared<sim::chip::ChipTransport>(chip);
  quarnell::DeviceConfig config = [] {
    quarnell::DeviceConfig c;
    c.tx.report = 3;
    return c;
  }();
  RtlAdapter adapter{transport, logger, config};
  SelectedChannel channel{6, 0, CHANNEL_WIDTH_80, 1};
  quarnell::AmpduMode ampdu;
  std::unique_ptr<jaguar2::TxPath> tx;

  Path() {
    jaguar2::TxHooks hooks;
    hooks.channel = [this] { return channel; };
    hooks.fast_retune = [this](uint8_t ch) { channel.channel = ch; };
    hooks.tx_mode = [] { return std::optional<quarnell::TxMode>{}; };
    hooks.ampdu_mode = [this] { return ampdu; };
    hooks.packet_power_step = [] { return uint8_t(0); };
    hooks.stbc_capable = [] { return true; };
    tx = std::make_unique<jaguar2::TxPath>(adapter, logger, config, jaguar2::ChipVariant::kRtl8822b, hooks);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Path* path = new Path;
  if (size < 1) return 0;
  const uint8_t pad = data[0] & 1;
  path->ampdu.enabled = (data[0] & 2) != 0;
  const std::vector<uint8_t> frame(data + 1, data + size);
  // Exactly the room the block may take: a write past it trips the
  // sanitizer.
  const size_t rt_len = frame.size() >= 4 ? size_t(frame[2] | frame[3] << 8) : 0;
  const size_t dot11 = rt_len != 0 && rt_len < frame.size() ? frame.size() - rt_len : 0;
  const size_t room = 48 + 8 * pad + dot11;
  std::vector<uint8_t> block(room, 0);
  const size_t n = path->tx->build_tx_block(frame.empty() ? nullptr : frame.data(), frame.size(), block.data(), pad);
  if (n != 0 && n != room) std::abort();
  return 0;
}
