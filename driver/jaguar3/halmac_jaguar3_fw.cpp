#include "driver/jaguar3/halmac_jaguar3_fw.h"

#include "driver/jaguar3/firmware_jaguar3.h"
#include "driver/jaguar3/pause.h"
#include "driver/jaguar3/tx_desc.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace jaguar3 {

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr size_t kTrailerBytes = 8;
constexpr uint32_t kDestMask = 0x7FFFFFFF;

// DMA channel 0: source, destination, control (bit 31 start and busy, bit
// 29 checksum on, bit 24 continue the running checksum, bits 0-17 length;
// bit 27 the checksum failed; 0x02000000 resets the checksum state).
constexpr uint16_t kCh0Src = 0x1200;
constexpr uint16_t kCh0Dst = 0x1204;
constexpr uint16_t kCh0Ctrl = 0x1208;
constexpr uint32_t kCh0Busy = 0x80000000;
constexpr uint32_t kCh0ChecksumFail = 1u << 27;
constexpr int kDmaPolls = 1000;
// The TX buffer seen from the DMA, plus the descriptor in front of the
// payload of a reserved-page write.
constexpr uint32_t kTxBufferDma = 0x18780030;
// Below this a destination is IMEM (or EMEM), whose checksum bits in 0x0080
// are 3 and 4; DMEM's are 5 and 6.
constexpr uint32_t kDmemBase = 0x00200000;

constexpr uint16_t kMcuFwDl = 0x0080;
constexpr uint16_t kFwReady = 0xC078;
constexpr int kBootPolls = 5000;
constexpr auto kBootPollGap = std::chrono::microseconds(50);
constexpr int kPagePolls = 1000;
constexpr auto kPagePollGap = std::chrono::microseconds(10);

struct Header {
  uint32_t dmem_dest, dmem_size, imem_size, emem_size, emem_dest, imem_dest;
  bool emem;
};

Header read_header(const uint8_t* image) {
  Header h{};
  h.dmem_dest = le32(image + 32) & kDestMask;
  h.dmem_size = le32(image + 36);
  h.imem_size = le32(image + 48);
  h.emem_size = le32(image + 52);
  h.emem_dest = le32(image + 56) & kDestMask;
  h.imem_dest = le32(image + 60) & kDestMask;
  h.emem = (image[24] & 0x10) != 0 && h.emem_size != 0;
  return h;
}

// In 64 bits: sizes near 2^32 would otherwise wrap to a total that matches
// a short image and send the pieces past its end.
uint64_t computed_length(const Header& h) {
  uint64_t total = kHeaderBytes + 2 * kTrailerBytes + uint64_t(h.dmem_size) + h.imem_size;
  if (h.emem) total += uint64_t(h.emem_size) + kTrailerBytes;
  return total;
}

}  // namespace

HalmacJaguar3Fw::HalmacJaguar3Fw(RtlAdapter a, std::shared_ptr<Logger> l, ChipVariant v)
    : adapter(std::move(a)), logger(std::move(l)), variant(v) {}

uint32_t HalmacJaguar3Fw::boot_status_word() const {
  return uint32_t(boot_status[0]) | uint32_t(boot_status[1]) << 8 |
         uint32_t(boot_status[2]) << 16 | uint32_t(boot_status[3]) << 24;
}

bool HalmacJaguar3Fw::download_default_firmware() {
  if (variant == ChipVariant::kRtl8822e) {
    return download_firmware(array_mp_8822e_fw_nic, array_mp_8822e_fw_nic_len);
  }
  return download_firmware(array_mp_8822c_fw_nic, array_mp_8822c_fw_nic_len);
}

bool HalmacJaguar3Fw::chk_fw_size(const uint8_t* image, size_t length) {
  if (image == nullptr || length < kHeaderBytes) {
    logger->error("Jaguar3 DLFW: fw size < header");
    return false;
  }
  const uint64_t computed = computed_length(read_header(image));
  if (computed != length) {
    logger->error("Jaguar3 DLFW: size {} != computed {}", uint64_t(length), computed);
    return false;
  }
  return true;
}

bool HalmacJaguar3Fw::download_firmware(const uint8_t* image, size_t length) {
  boot_status = {};
  if (!chk_fw_size(image, length)) return false;
  boot_status[0] = 1;
  boot_status[1] = 1;

  wlan_cpu_en(false);

  const uint8_t saved_10d = r8(0x010D);
  w8(0x010D, 0xC0);
  const uint8_t saved_100 = r8(0x0100);
  w8(0x0100, 0x05);
  w32(0x1330, 0x80000000);
  const uint16_t saved_230 = r16(0x0230);
  const uint32_t held_22c = r32(0x022C) | 0x80000000;
  w16(0x0230, 0x0200);
  w32(0x022C, held_22c);
  const uint8_t saved_550 = r8(0x0550);
  w8(0x0550, uint8_t((saved_550 & 0xE7) | 0x10));
  pltfm_reset();

  const bool loaded = start_dlfw(image, length);

  w8(0x010D, saved_10d);
  w8(0x0100, saved_100);
  w32(0x1330, 0x80000000);
  w16(0x0230, saved_230);
  w32(0x022C, held_22c);
  w8(0x0550, saved_550);

  if (loaded && dlfw_end_flow()) return true;

  w8(kMcuFwDl, uint8_t(r8(kMcuFwDl) & ~0x01));
  w8(0x0003, uint8_t(r8(0x0003) | 0x04));
  return false;
}

bool HalmacJaguar3Fw::start_dlfw(const uint8_t* image, size_t length) {
  // Only ever called on an image chk_fw_size passed, so every piece lies
  // inside it; the check stays here for callers that come straight in.
  if (image == nullptr || length < kHeaderBytes) return false;
  const Header h = read_header(image);
  if (computed_length(h) != length) return false;

  // Download enable on; the boot-select bits 11-13 stay as the chip has them.
  w16(kMcuFwDl, uint16_t((r16(kMcuFwDl) & 0x3800) | 0x0001));

  const uint8_t* at = image + kHeaderBytes;
  if (!dlfw_to_mem(at, 0, h.dmem_dest, h.dmem_size + uint32_t(kTrailerBytes))) return false;
  at += size_t(h.dmem_size) + kTrailerBytes;
  if (!dlfw_to_mem(at, 0, h.imem_dest, h.imem_size + uint32_t(kTrailerBytes))) return false;
  at += size_t(h.imem_size) + kTrailerBytes;
  if (h.emem && !dlfw_to_mem(at, 0, h.emem_dest, h.emem_size + uint32_t(kTrailerBytes))) {
    return false;
  }
  return true;
}

bool HalmacJaguar3Fw::dlfw_to_mem(const uint8_t* data, uint32_t src, uint32_t dest,
                                  uint32_t length) {
  w32(kCh0Ctrl, 0x02000000);
  uint32_t offset = 0;
  while (offset < length) {
    const uint32_t n = std::min(length - offset, max_dl_chunk);
    if (!send_fw_page(uint16_t(src >> 7), data + offset, n, false)) return false;
    if (!iddma_dlfw(kTxBufferDma + src, dest + offset, n, offset == 0)) return false;
    offset += n;
  }
  return check_fw_chksum(dest);
}

bool HalmacJaguar3Fw::send_fw_page(uint16_t page, const uint8_t* data, uint32_t length,
                                   bool beacon) {
  if (length == 0 || data == nullptr) return false;
  // Word 0 carries the length in 16 bits: a longer payload would be framed
  // as a different one.
  if (length > 0xFFFF) {
    logger->error("Jaguar3 DLFW: rsvd-page bulk-OUT failed");
    return false;
  }
  w16(0x0204, uint16_t((page & 0x0FFF) | 0x8000));
  const uint8_t saved_101 = r8(0x0101);
  w8(0x0101, uint8_t(saved_101 | 0x01));
  const uint8_t saved_422 = r8(0x0422);
  if (!beacon) w8(0x0422, uint8_t(saved_422 & ~0x40));

  std::vector<uint8_t> frame;
  build_rsvd_page_frame(data, uint16_t(length), beacon, frame);
  const uint8_t ep = adapter.usb.bulk_out.empty() ? uint8_t(2) : adapter.usb.bulk_out.front();
  // A frame that fills its last packet exactly would leave the chip waiting
  // for more: the transport ends such a frame with a zero-length packet.
  // Padding instead would move the payload the DMA copies from offset 48.
  adapter.transport->set_tx_sync_zlp(true);
  const int sent = adapter.transport->tx_sync(ep, frame.data(), frame.size(), 1000);

  bool ok = true;
  if (sent < 0 || size_t(sent) != frame.size()) {
    logger->error("Jaguar3 DLFW: rsvd-page bulk-OUT failed");
    ok = false;
  } else {
    bool valid = (r8(0x0205) & 0x80) != 0;
    for (int poll = 1; !valid && poll < kPagePolls; ++poll) {
      pause(adapter, kPagePollGap);
      valid = (r8(0x0205) & 0x80) != 0;
    }
    if (!valid) {
      logger->error("Jaguar3 DLFW: rsvd-page (bcn valid) poll failed");
      ok = false;
    }
  }

  w16(0x0204, uint16_t(rsvd_boundary | 0x8000));
  w8(0x0422, saved_422);
  w8(0x0101, saved_101);
  return ok;
}

bool HalmacJaguar3Fw::iddma_dlfw(uint32_t src, uint32_t dest, uint32_t length, bool first) {
  bool idle = false;
  for (int poll = 0; poll < kDmaPolls && !idle; ++poll) idle = (r32(kCh0Ctrl) & kCh0Busy) == 0;
  if (!idle) {
    const uint32_t ctrl = r32(kCh0Ctrl);
    const uint32_t sa = r32(kCh0Src);
    const uint32_t da = r32(kCh0Dst);
    logger->error("Jaguar3 DLFW: ch0 not ready (CH0CTRL=0x{:08x} SA=0x{:08x} DA=0x{:08x})", ctrl,
                  sa, da);
    return false;
  }
  const uint32_t control = 0xA0000000 | (first ? 0 : 0x01000000) | (length & 0x3FFFF);
  return iddma_en(src, dest, control);
}

bool HalmacJaguar3Fw::iddma_en(uint32_t src, uint32_t dest, uint32_t control) {
  w32(kCh0Src, src);
  w32(kCh0Dst, dest);
  w32(kCh0Ctrl, control);
  for (int poll = 0; poll < kDmaPolls; ++poll) {
    if ((r32(kCh0Ctrl) & kCh0Busy) == 0) return true;
  }
  logger->error("Jaguar3 DLFW: iddma_en failed");
  return false;
}

bool HalmacJaguar3Fw::check_fw_chksum(uint32_t dest) {
  // 8-bit on purpose: a 16-bit write of the byte read would clear the
  // boot bits 8-15.
  const uint8_t v = r8(kMcuFwDl);
  const uint32_t ctrl = r32(kCh0Ctrl);
  const bool imem = dest < kDmemBase;
  if (ctrl & kCh0ChecksumFail) {
    w8(kMcuFwDl, imem ? uint8_t((v & 0xE7) | 0x08) : uint8_t((v & 0x9F) | 0x20));
    logger->error("Jaguar3 DLFW: fw checksum fail");
    return false;
  }
  w8(kMcuFwDl, uint8_t(v | (imem ? 0x18 : 0x60)));
  return true;
}

bool HalmacJaguar3Fw::dlfw_end_flow() {
  w32(0x0210, 0x00000004);
  const uint16_t v = r16(kMcuFwDl);
  if ((v & 0x50) != 0x50) {
    logger->error("Jaguar3 DLFW: IMEM/DMEM checksum not ready (0x{:04x})", v);
    return false;
  }
  w16(kMcuFwDl, uint16_t((v & 0xBFFE) | 0x4000));
  wlan_cpu_en(true);
  boot_status[2] = 1;
  logger->info("Jaguar3 DLFW: download OK, CPU enabled — polling FW boot");

  bool ready = r16(kMcuFwDl) == kFwReady;
  for (int poll = 0; !ready && poll < kBootPolls; ++poll) {
    pause(adapter, kBootPollGap);
    ready = r16(kMcuFwDl) == kFwReady;
  }
  if (ready) {
    boot_status[3] = 1;
    logger->info("Jaguar3 DLFW: FW ready (0x80 = 0xC078)");
    return true;
  }
  if ((r32(0x10FC) & 0xFFFFFF00) == 0xFAAAAA00) logger->error("Jaguar3 DLFW: illegal key");
  logger->error("Jaguar3 DLFW: FW ready check failed (0x80 != 0xC078)");
  return false;
}

void HalmacJaguar3Fw::wlan_cpu_en(bool on) {
  if (on) {
    w8(0x001D, uint8_t(r8(0x001D) | 0x01));
    w8(0x0003, uint8_t(r8(0x0003) | 0x04));
  } else {
    w8(0x0003, uint8_t(r8(0x0003) & ~0x04));
    w8(0x001D, uint8_t(r8(0x001D) & ~0x01));
  }
}

void HalmacJaguar3Fw::pltfm_reset() {
  const uint8_t v = r8(0x1082);
  w8(0x1082, uint8_t(v & ~0x01));
  w8(0x1082, uint8_t(v | 0x01));
}

}  // namespace jaguar3
