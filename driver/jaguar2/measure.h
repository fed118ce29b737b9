#pragma once
// The Jaguar2 radio's read-outs that need no radio state of their own: the
// measurement block's registers, the noise-floor probe, the efuse read
// stability probe, packet-buffer reads through the debug window, the
// logic analyser's register sets and the firmware's boot status. The radio
// takes its locks around them; nothing here locks.

#include "driver/channel_busy.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/jaguar2/dig.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/la_capture.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <cstddef>
#include <cstdint>

namespace jaguar2 {

// Where the family keeps its noise histogram and channel load.
inline constexpr quarnell::NhmRegs kNhmRegs{0x0994, 0x0990, 0x0998, 0x099C, 0x09A0, 0,
                                            0x0FB4, 0x0FA8, 0x0FAC, 0x0FB0, 0x0FA4};

// One measurement tick is 4 << this many microseconds: longer at the narrow
// widths, where the baseband runs on a slower clock.
int ccx_tick_shift(int width);  // a ChannelWidth_t code

// The logic analyser of each variant; the RTL8821C of cut A has no clock
// bit for it.
quarnell::LaRegs la_regs(ChipVariant variant, uint8_t cut);

// The gain-control counters and IGI of the last DIG step, as an energy
// record (no histogram, no noise floor).
RxEnergy energy_from_dig(const DigRecord& dig);

// The noise floor from 48 reads of the baseband's power report: valid only
// with more than two samples of each path and a floor of -105..-70 dBm.
struct NoiseFloor {
  bool valid = false;
  int floor_dbm = 0;  // also when not valid, for the log of a caller
};
NoiseFloor probe_noise_floor(RtlAdapter& adapter, bool two_paths);

// Reads the logical efuse map reads times and compares them (see
// EfuseStability); reads <= 0 probes nothing.
EfuseStability probe_efuse_stability(HalJaguar2& hal, Logger& logger, int reads);

// Bytes of the packet buffer through the 4 KiB debug window at 0x8000:
// kind 0 the TX buffer, kind 1 the RX buffer. Offset and length are
// multiples of 4 and stay inside the window's reach; the window's page
// register is put back whatever happens.
bool read_packet_buffer(RtlAdapter& adapter, Logger& logger, int kind, uint32_t offset, uint8_t* out,
                        size_t length);

// The firmware download's four boot flags as the bytes of one
// little-endian word (0x01010101 after a good download).
int fw_boot_status(const FwBootStatus& boot);

}  // namespace jaguar2
