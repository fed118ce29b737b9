#pragma once
// Firmware download of the Jaguar3 chips: the chip maker's image is split
// into its DMEM, IMEM and (when present) EMEM pieces; each piece goes in
// chunks of at most 4096 bytes over bulk-OUT into the reserved-page area of
// the TX buffer and from there by the chip's DMA channel 0 into CPU memory,
// with a running checksum the chip verifies per piece. Then the CPU starts
// and the firmware reports ready in 0x0080.
//
// Image header (little-endian): flags at byte 24 (bit 4: an EMEM piece),
// DMEM destination at 32 and size at 36, IMEM size at 48, EMEM size at 52,
// EMEM destination at 56, IMEM destination at 60; destinations lose bit 31.
// The pieces follow the 64 header bytes in that order, each with an 8-byte
// trailer that goes down with it.

#include "driver/jaguar3/chip_variant.h"
#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace jaguar3 {

class HalmacJaguar3Fw {
 public:
  HalmacJaguar3Fw(RtlAdapter adapter, std::shared_ptr<Logger> logger, ChipVariant variant);

  // The compiled-in image of the variant.
  bool download_default_firmware();
  // The whole download; true when the firmware runs.
  bool download_firmware(const uint8_t* image, size_t length);

  bool chk_fw_size(const uint8_t* image, size_t length);
  bool start_dlfw(const uint8_t* image, size_t length);
  bool dlfw_to_mem(const uint8_t* data, uint32_t src, uint32_t dest, uint32_t length);
  // One reserved-page write at page; also places beacons (beacon = true).
  bool send_fw_page(uint16_t page, const uint8_t* data, uint32_t length, bool beacon);
  bool iddma_dlfw(uint32_t src, uint32_t dest, uint32_t length, bool first);
  bool iddma_en(uint32_t src, uint32_t dest, uint32_t control);
  bool check_fw_chksum(uint32_t dest);
  bool dlfw_end_flow();
  void wlan_cpu_en(bool on);
  void pltfm_reset();

  // The four status bytes as one little-endian word: started (bytes 0 and
  // 1), checksums ready and CPU started (byte 2), firmware ready (byte 3).
  uint32_t boot_status_word() const;

  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;
  ChipVariant variant;
  uint32_t max_dl_chunk = 4096;
  // The first page of the reserved-page area; restored into 0x0204 after
  // every reserved-page write, and where beacons go. Set after the MAC's
  // queue split.
  uint16_t rsvd_boundary = 0;
  std::array<uint8_t, 4> boot_status{};

 private:
  uint8_t r8(uint16_t a) { return adapter.transport->read8(a); }
  uint16_t r16(uint16_t a) { return adapter.transport->read16(a); }
  uint32_t r32(uint16_t a) { return adapter.transport->read32(a); }
  void w8(uint16_t a, uint8_t v) { adapter.rtw_write<uint8_t>(a, v); }
  void w16(uint16_t a, uint16_t v) { adapter.rtw_write<uint16_t>(a, v); }
  void w32(uint16_t a, uint32_t v) { adapter.rtw_write<uint32_t>(a, v); }
  void w32_set(uint16_t a, uint32_t bits) { w32(a, r32(a) | bits); }
};

}  // namespace jaguar3
