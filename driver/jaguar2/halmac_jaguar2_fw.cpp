/*
 * Loads a firmware image into the chip's CPU memory and starts the CPU. download_firmware checks
 * the size, stops the CPU, saves the registers it borrows and hands the image to start_dlfw, which
 * sends each section through dlfw_to_mem. There send_fw_page and iddma_dlfw alternate chunk by
 * chunk, and check_fw_chksum notes the section's result in 0x0080. dlfw_end_flow reads those notes
 * back before it lets the CPU run, so it must come after the sections. desc_pad links the two
 * halves of a chunk: the page writer sets it and the DMA source address uses it.
 */
#include "driver/jaguar2/halmac_jaguar2_fw.h"

#include "driver/clock.h"
#include "driver/jaguar2/firmware_8822b.h"
#include "driver/jaguar2/tx_desc.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace jaguar2 {

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr uint32_t kTxBufferBase = 0x18780000;  // the TX packet buffer as IDDMA sees it
constexpr uint32_t kDmemBase = 0x200000;        // destinations below are IMEM
// Compared as a whole 16-bit value. Its 0x78 part is the four checksum bits that check_fw_chksum
// sets, so ready cannot match without them.
constexpr uint16_t kFwReady = 0xC078;

// The sizes the header gives; 64-bit, so that no header can wrap their sum.
struct FwLayout {
  uint64_t dmem_size = 0, imem_size = 0, emem_size = 0;
  uint32_t dmem_dest = 0, imem_dest = 0, emem_dest = 0;
  bool has_emem = false;
  // 80 is the 64-byte header plus 8 extra bytes each for DMEM and IMEM; an EMEM section brings its
  // own 8. With dmem_size 1000, imem_size 2000 and no EMEM the image must be 3080 bytes.
  uint64_t total() const { return dmem_size + imem_size + (has_emem ? emem_size + 8 : 0) + 80; }
};

// Reads little-endian fields up to byte 63, so the caller must have checked for a full header. Bit
// 31 of a destination is dropped: 0x80200000 becomes 0x200000. With the bit left in,
// check_fw_chksum would take an IMEM address for DMEM.
FwLayout layout_of(const uint8_t* image) {
  FwLayout l;
  l.dmem_dest = get_le32(image + 32) & 0x7FFFFFFF;
  l.dmem_size = get_le32(image + 36);
  l.imem_size = get_le32(image + 48);
  l.emem_size = get_le32(image + 52);
  l.emem_dest = get_le32(image + 56) & 0x7FFFFFFF;
  l.imem_dest = get_le32(image + 60) & 0x7FFFFFFF;
  // The flag alone is not enough: a flagged section of size 0 counts as absent and adds no 8 bytes
  // to the total.
  l.has_emem = (image[24] & 0x10) != 0 && l.emem_size != 0;
  return l;
}

}  // namespace

HalmacJaguar2Fw::HalmacJaguar2Fw(RtlAdapter a, std::shared_ptr<Logger> log, ChipVariant v)
    : adapter(std::move(a)), logger(std::move(log)), variant(v) {}

uint8_t HalmacJaguar2Fw::out_endpoint() const {
  return adapter.usb.bulk_out.empty() ? uint8_t(2) : adapter.usb.bulk_out.front();
}

bool HalmacJaguar2Fw::download_default_firmware() {
  if (variant != ChipVariant::kRtl8822b) {
    logger->error("HalmacJaguar2Fw: no firmware blob compiled for this variant");
    return false;
  }
  // The second try needs no clean-up here, because download_firmware itself stops the CPU and
  // resets the platform each time.
  if (download_firmware(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len)) return true;
  logger->error("Jaguar2 DLFW: cpu-reset retry {}/{}", 1, 2);
  return download_firmware(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len);
}

bool HalmacJaguar2Fw::chk_fw_size(const uint8_t* image, size_t length) {
  if (image == nullptr || length < kHeaderBytes) {
    logger->error("Jaguar2 DLFW: fw size < header");
    return false;
  }
  const uint64_t computed = layout_of(image).total();
  // The match is exact, so an image with trailing bytes is refused as well as a short one.
  if (uint64_t(length) != computed) {
    logger->error("Jaguar2 DLFW: size {} != computed {}", uint64_t(length), computed);
    return false;
  }
  return true;
}

bool HalmacJaguar2Fw::download_firmware(const uint8_t* image, size_t length) {
  // Set before the size check: a refused image still counts as started, and results of an earlier
  // download are gone.
  boot = {true, true, false, false};
  if (!chk_fw_size(image, length)) return false;

  // Kept across the reset and written back on success and failure alike. When the read times out,
  // 0 is what gets written back.
  uint32_t coex38 = 0;
  if (!ltecoex_read(0x38, &coex38)) coex38 = 0;

  w8(0x0003, uint8_t(r8(0x0003) & ~0x04));  // CPU off
  w8(0x001D, uint8_t(r8(0x001D) & ~0x01));

  // From here to the reset, registers are borrowed for the download. Each old value is read before
  // its register is changed, and they go back before the result is looked at.
  const uint8_t saved_10d = r8(0x010D);
  w8(0x010D, 0xC0);
  const uint8_t saved_cr = r8(0x0100);
  w8(0x0100, 0x05);
  w32(0x1330, 0x80000000);
  const uint16_t saved_230 = r16(0x0230);
  w16(0x0230, 0x0200);
  const uint32_t set_22c = r32(0x022C) | 0x80000000;
  w32(0x022C, set_22c);
  const uint8_t saved_550 = r8(0x0550);
  // Clears bits 3 and 4, then sets bit 4: 0x08 becomes 0x10.
  w8(0x0550, uint8_t((saved_550 & 0xE7) | 0x10));

  pltfm_reset();
  const bool ok = start_dlfw(image);

  w8(0x010D, saved_10d);
  w8(0x0100, saved_cr);
  w32(0x1330, 0x80000000);
  w16(0x0230, saved_230);
  w32(0x022C, set_22c);
  w8(0x0550, saved_550);

  if (ok && dlfw_end_flow()) {
    ltecoex_write(0x38, coex38);
    return true;
  }
  // A failed section and a failed end flow both land here: download mode goes off and the 0x0003
  // bit cleared at the start is set again.
  w8(0x0080, uint8_t(r8(0x0080) & ~0x01));
  w8(0x0003, uint8_t(r8(0x0003) | 0x04));
  ltecoex_write(0x38, coex38);
  return false;
}

// The first write also clears bits 3-6, so checksum results of an earlier try cannot satisfy
// dlfw_end_flow. Sections lie in the image as DMEM, IMEM, then EMEM, and the first failure ends
// the walk.
bool HalmacJaguar2Fw::start_dlfw(const uint8_t* image) {
  // Download enable; bits 11-13 are the chip's and stay.
  w16(0x0080, uint16_t((r16(0x0080) & 0x3800) | 0x0001));
  const FwLayout l = layout_of(image);
  const uint8_t* at = image + kHeaderBytes;
  // The size check has tied every length to the image, so these fit 32 bits.
  if (!dlfw_to_mem(at, 0, l.dmem_dest, uint32_t(l.dmem_size + 8))) return false;
  // The 8 extra bytes belong to the section and are sent with it. With dmem_size 1000, IMEM starts
  // at byte 64 + 1008 = 1072.
  at += l.dmem_size + 8;
  if (!dlfw_to_mem(at, 0, l.imem_dest, uint32_t(l.imem_size + 8))) return false;
  at += l.imem_size + 8;
  if (l.has_emem && !dlfw_to_mem(at, 0, l.emem_dest, uint32_t(l.emem_size + 8))) return false;
  return true;
}

bool HalmacJaguar2Fw::dlfw_to_mem(const uint8_t* data, uint32_t page_offset,
                                  uint32_t destination, uint32_t length) {
  w32_set(0x1208, 0x02000000);  // restart the channel's checksum
  // 10008 bytes go as 4096, 4096 and 1816, to destination + 0, + 4096 and + 8192. Every chunk uses
  // the same page, so its copy must be finished before the next one is sent; iddma_en waits for
  // that.
  for (uint32_t done = 0; done < length;) {
    const uint32_t size = std::min(chunk_size, length - done);
    if (!send_fw_page(uint16_t(page_offset / 128), data + done, size, false)) return false;
    // The page holds descriptor and pad before the data, so the copy starts behind them. desc_pad
    // is the value the send just above has set.
    if (!iddma_dlfw(kTxBufferBase + uint32_t(kTxDescBytes) + desc_pad + page_offset,
                    destination + done, size, done == 0))
      return false;
    done += size;
  }
  return check_fw_chksum(destination);
}

bool HalmacJaguar2Fw::iddma_dlfw(uint32_t source, uint32_t destination, uint32_t length,
                                 bool first) {
  bool idle = false;
  for (int i = 0; i < 1000 && !idle; ++i) idle = (r32(0x1208) & 0x80000000u) == 0;
  if (!idle) {
    logger->error("Jaguar2 DLFW: ch0 not ready (CH0CTRL=0x{:08x} SA=0x{:08x} DA=0x{:08x})",
                  r32(0x1208), r32(0x1200), r32(0x1204));
    return false;
  }
  // Bit 24 marks the chunks after the first, which continue the section's checksum. For 4096 bytes
  // the first control word is 0xA0001000 and the next 0xA1001000. The length field has 18 bits.
  const uint32_t control = 0xA0000000u | (first ? 0 : 0x01000000u) | (length & 0x3FFFF);
  if (!iddma_en(source, destination, control)) {
    logger->error("Jaguar2 DLFW: iddma_en failed");
    return false;
  }
  return true;
}

// The control word goes last: its bit 31 starts the copy, so both addresses must already be in
// place. The bit clears when the copy is done; 1000 reads without that count as failure.
bool HalmacJaguar2Fw::iddma_en(uint32_t source, uint32_t destination, uint32_t control) {
  w32(0x1200, source);
  w32(0x1204, destination);
  w32(0x1208, control);
  for (int i = 0; i < 1000; ++i) {
    if ((r32(0x1208) & 0x80000000u) == 0) return true;
  }
  return false;
}

bool HalmacJaguar2Fw::check_fw_chksum(uint32_t destination) {
  // 0x0080 is taken as its low byte: bits 3-6 live there, and a wider write
  // would clear the boot bits above.
  const uint8_t r = r8(0x0080);
  const uint32_t c = r32(0x1208);
  const bool imem = destination < kDmemBase;
  if (c & 0x08000000u) {
    // IMEM owns bits 3-4 and DMEM bits 5-6. A failure leaves just the lower bit of the pair set, a
    // pass sets both. dlfw_end_flow tests the upper ones, 0x10 and 0x40.
    w8(0x0080, imem ? uint8_t((r & 0xE7) | 0x08) : uint8_t((r & 0x9F) | 0x20));
    logger->error("Jaguar2 DLFW: fw checksum fail");
    return false;
  }
  w8(0x0080, uint8_t(r | (imem ? 0x18 : 0x60)));
  return true;
}

bool HalmacJaguar2Fw::send_fw_page(uint16_t page, const uint8_t* data, size_t length,
                                   bool beacon) {
  if (length == 0 || data == nullptr) return false;
  if (length > 0xFFFF) {
    // The descriptor's length field has 16 bits.
    logger->error("Jaguar2 DLFW: rsvd-page bulk-OUT failed");
    return false;
  }
  // Bit 15 here is bit 7 of 0x0205, the flag polled after the transfer. The page number keeps 12
  // bits.
  w16(0x0204, uint16_t((page & 0x0FFF) | 0x8000));
  const uint8_t saved_101 = r8(0x0101);
  w8(0x0101, uint8_t(saved_101 | 0x01));
  const uint8_t saved_422 = r8(0x0422);
  if (!beacon) w8(0x0422, uint8_t(saved_422 & ~0x40));

  // A transfer that is a whole number of 512-byte packets would need a
  // zero-length packet after it; 8 bytes of pad avoid that.
  desc_pad = adapter.transport->is_usb() && (kTxDescBytes + length) % 512 == 0 ? 8 : 0;
  std::vector<uint8_t> buf(kTxDescBytes + desc_pad + length, 0);
  // Length in the low half, data offset from bit 16. With the 48-byte descriptor, 4096 bytes give
  // 0x00301000; 464 bytes would fill 512 exactly, so the pad makes it 0x003801D0.
  put_le32(&buf[0], uint32_t(length) | uint32_t(kTxDescBytes + desc_pad) << 16 |
                        (beacon ? 0x81000000u : 0));
  put_le32(&buf[4], uint32_t(kQueueBeacon) << 8 | (desc_pad ? 1u << 24 : 0));
  if (beacon) put_le32(&buf[32], 1u << 15);
  // Must follow the last change to the descriptor, since the sum covers its words.
  set_tx_desc_checksum(buf.data());
  std::copy(data, data + length, buf.begin() + long(kTxDescBytes + desc_pad));

  bool ok = false;
  const int sent = adapter.transport->tx_sync(out_endpoint(), buf.data(), buf.size(), 1000);
  if (sent == int(buf.size())) {
    for (int i = 0; i < 1000 && !ok; ++i) {
      if (i > 0) quarnell::clock().sleep_for(std::chrono::microseconds(10));
      ok = (r8(0x0205) & 0x80) != 0;
    }
    if (!ok) {
      logger->error("Jaguar2 DLFW: rsvd-page (bcn valid) poll failed (pg={} size={})", page,
                    uint64_t(length));
    }
  } else {
    logger->error("Jaguar2 DLFW: rsvd-page bulk-OUT failed");
  }
  // Reached after a failed transfer too, so the page pointer returns to the boundary and both
  // saved registers are restored.
  w16(0x0204, uint16_t(rsvd_boundary | 0x8000));
  w8(0x0422, saved_422);
  w8(0x0101, saved_101);
  return ok;
}

bool HalmacJaguar2Fw::dlfw_end_flow() {
  w32(0x0210, 0x00000004);
  const uint16_t v = r16(0x0080);
  if ((v & 0x50) != 0x50) {
    logger->error("Jaguar2 DLFW: IMEM/DMEM checksum not ready (0x{:04x})", v);
    return false;
  }
  boot.checksums_verified = true;
  // Leaves download mode and keeps the checksum bits: 0x0079 becomes 0x4078, which lacks just bit
  // 15 of the ready value.
  w16(0x0080, uint16_t((v & 0xBFFE) | 0x4000));
  w8(0x001D, uint8_t(r8(0x001D) | 0x01));
  w8(0x0003, uint8_t(r8(0x0003) | 0x04));
  logger->info("Jaguar2 DLFW: download OK, CPU enabled — polling FW boot");
  bool ready = r16(0x0080) == kFwReady;
  // Sleeps at most 5000 times 50 us, about 250 ms.
  for (int i = 0; i < 5000 && !ready; ++i) {
    quarnell::clock().sleep_for(std::chrono::microseconds(50));
    ready = r16(0x0080) == kFwReady;
  }
  if (!ready) {
    // This adds a log line about the cause; the download fails either way.
    if ((r32(0x10FC) & 0xFFFFFF00u) == 0xFAAAAA00u) logger->error("Jaguar2 DLFW: illegal key");
    logger->error("Jaguar2 DLFW: FW ready check failed (0x80 != 0xC078)");
    return false;
  }
  boot.ready = true;
  logger->info("Jaguar2 DLFW: FW ready (0x80 = 0xC078)");
  return true;
}

// Switching on reverses the order of switching off, the same orders the download uses.
void HalmacJaguar2Fw::wlan_cpu_en(bool on) {
  if (on) {
    w8(0x001D, uint8_t(r8(0x001D) | 0x01));
    w8(0x0003, uint8_t(r8(0x0003) | 0x04));
  } else {
    w8(0x0003, uint8_t(r8(0x0003) & ~0x04));
    w8(0x001D, uint8_t(r8(0x001D) & ~0x01));
  }
}

// Pulses two bits low and high again; 0x1082 goes first in both directions.
void HalmacJaguar2Fw::pltfm_reset() {
  w8(0x1082, uint8_t(r8(0x1082) & ~0x01));
  w8(0x0009, uint8_t(r8(0x0009) & ~0x40));
  w8(0x1082, uint8_t(r8(0x1082) | 0x01));
  w8(0x0009, uint8_t(r8(0x0009) | 0x40));
}

namespace {
// Bit 5 of 0x1703 is bit 29 of the command register 0x1700. The wait lasts up to about half a
// second.
bool coex_ready(HalmacJaguar2Fw& fw) {
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) quarnell::clock().sleep_for(std::chrono::microseconds(50));
    if (fw.r8(0x1703) & 0x20) return true;
  }
  return false;
}
}  // namespace

// Register 0x38 is asked for with 0x800F0038. On a timeout *out is left untouched.
bool HalmacJaguar2Fw::ltecoex_read(uint16_t address, uint32_t* out) {
  if (!coex_ready(*this)) {
    logger->error("Jaguar2 DLFW: ltecoex not ready (R)");
    return false;
  }
  w32(0x1700, 0x800F0000u | address);
  *out = r32(0x1708);
  return true;
}

bool HalmacJaguar2Fw::ltecoex_write(uint16_t address, uint32_t value) {
  if (!coex_ready(*this)) {
    logger->error("Jaguar2 DLFW: ltecoex not ready (W)");
    return false;
  }
  // The data must be in place before the command word that sends it. True means the command was
  // issued; its completion is not awaited.
  w32(0x1704, value);
  w32(0x1700, 0xC00F0000u | address);
  return true;
}

}  // namespace jaguar2
