#pragma once
// Firmware download of the RTL8822B: each section of the image goes down in
// chunks of at most 4096 bytes, a chunk as a beacon-queue reserved page into
// the TX packet buffer, from where the chip's DMA channel 0 (IDDMA) copies it
// into the CPU's DMEM or IMEM with a running checksum; then the CPU starts
// and the firmware reports ready in 0x0080.
//
// The image is outside data: its header sizes are checked against its
// length before any register is written, so no section reaches past it.

#include "driver/jaguar2/chip_variant.h"
#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace jaguar2 {

struct FwBootStatus {
  bool started = false;  // the two set at the start of every download
  bool started_too = false;
  bool checksums_verified = false;
  bool ready = false;
};

class HalmacJaguar2Fw {
 public:
  HalmacJaguar2Fw(RtlAdapter adapter, std::shared_ptr<Logger> logger, ChipVariant variant);

  // The compiled-in image, once more after a CPU reset when the first try
  // fails. Never throws for a failed download.
  bool download_default_firmware();
  bool download_firmware(const uint8_t* image, size_t length);

  // One reserved page at page; beacon marks a beacon page. Also the page
  // writer of the firmware table offload.
  bool send_fw_page(uint16_t page, const uint8_t* data, size_t length, bool beacon);

  bool chk_fw_size(const uint8_t* image, size_t length);
  bool start_dlfw(const uint8_t* image);  // image has passed chk_fw_size
  bool dlfw_to_mem(const uint8_t* data, uint32_t page_offset, uint32_t destination,
                   uint32_t length);
  bool iddma_dlfw(uint32_t source, uint32_t destination, uint32_t length, bool first);
  bool iddma_en(uint32_t source, uint32_t destination, uint32_t control);
  bool check_fw_chksum(uint32_t destination);
  bool dlfw_end_flow();
  void wlan_cpu_en(bool on);
  void pltfm_reset();
  bool ltecoex_read(uint16_t address, uint32_t* out);
  bool ltecoex_write(uint16_t address, uint32_t value);

  uint8_t r8(uint16_t a) { return adapter.transport->read8(a); }
  uint16_t r16(uint16_t a) { return adapter.transport->read16(a); }
  uint32_t r32(uint16_t a) { return adapter.transport->read32(a); }
  bool w8(uint16_t a, uint8_t v) { return adapter.rtw_write<uint8_t>(a, v); }
  bool w16(uint16_t a, uint16_t v) { return adapter.rtw_write<uint16_t>(a, v); }
  bool w32(uint16_t a, uint32_t v) { return adapter.rtw_write<uint32_t>(a, v); }
  bool w32_set(uint16_t a, uint32_t bits) { return w32(a, r32(a) | bits); }

  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;
  ChipVariant variant;
  FwBootStatus boot;
  uint32_t chunk_size = 4096;
  uint16_t rsvd_boundary = 0;  // from the MAC init once its queues are set
  uint32_t desc_pad = 0;       // of the reserved page just sent: 0 or 8

 private:
  uint8_t out_endpoint() const;
};

}  // namespace jaguar2
