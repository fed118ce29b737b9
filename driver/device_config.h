#pragma once
// DeviceConfig: every option of the driver in one plain value record.
//
// Its creator (the chip sampler) fills it before the open; the register
// access and the transport take what they need at construction, and the
// chip family's parts keep copies.  Nothing changes it after the open, and
// the driver reads no environment variables of its own: anything that comes
// from the environment is put here by the creator.
//
// The defaults are the values the sampler builds the record with.  The
// receive options are a nested record of their own; the other options are
// grouped the same way for reading (tx, bf, tuning, cfo, debug, usb).

#include "driver/radio_types.h"
#include "driver/usb_transport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quarnell {

struct DeviceConfig {
  struct Rx {
    bool accept_errored = false;   // receive frames with CRC or ICV errors
    bool filter_map1_off = false;  // write 0 to receive filter map 1 (0x06A2)
    bool own_addr_only = false;    // only frames addressed to the radio's own identity
    bool enable_with_tx = false;   // Jaguar3: keep the receive filter maps open after bring-up
    std::optional<std::string> csi_mask;   // CSI tone mask, MHz: start[-end][/weight]
    std::optional<std::string> nbi;        // narrow-band notch frequency, MHz
    std::optional<std::string> spare_text;
    std::optional<int32_t> reserved;
    std::optional<int32_t> buffer_bytes;   // receive loop buffer; unset: 16,384, at least 4,096
    RxMode mode = RxMode::kAsync;
    int32_t spare_buffers = 0;             // modes 2 and 3
    PoolExhaust pool_exhaust = PoolExhaust::kPark;
    std::optional<int32_t> stats_period_ms;  // "rx.ring" period; unset counts as 0 (none)
    bool phy_status = true;                // Jaguar2: PHY status with received frames
    bool energy_probe = false;             // path choice of the Jaguar2 energy measurement
    std::optional<uint8_t> initial_igi;    // unset: 0x40
    std::optional<MacAddr> ack_responder;  // answered with ACKs after bring-up
  };

  struct Tx {
    std::optional<uint8_t> queue_select;  // bulk-OUT queue-selection override
    std::optional<int32_t> timeout_ms;    // synchronous bulk sends; unset: 500
    bool no_timeout_long = false;         // frames longer than one packet: no time-out
    std::optional<int32_t> power_index;   // TX power index override after bring-up
    std::optional<uint8_t> rf_bw;         // Jaguar3: 0x09B0 bits 3:0 override
    std::optional<uint8_t> cw_tone;       // continuous-wave tone after bring-up
    int32_t retry_limit = 0;              // armed station's unicast retransmissions
    int32_t reg_640 = 128;                // register 0x0640 at the end of bring-up
    bool frame_option = false;
    bool data_on_be = false;              // data frames on the best-effort queue
    bool be_fast_retry = false;
    uint32_t ac_lifetime_us = 0;          // 0 leaves it alone
    uint32_t agg_max = 0;                 // 2 or more: aggregate frames into bulk transfers
    int32_t report = 0;                   // non-zero: tag frames and parse TX reports
    std::optional<AmpduMode> ampdu;       // set after bring-up
    int32_t desc_option = 0;

    // Overrides read by the radios' TX-descriptor builder.
    struct DescOverrides {
      std::optional<uint8_t> queue_select;
      std::optional<uint8_t> rate_id;
      std::optional<uint8_t> agg_max;
      uint8_t agg_density = 0;  // 0-7, descriptor word 2
      std::optional<uint8_t> retry_limit;
    };
    DescOverrides desc_overrides;
  };

  struct Bf {
    bool sounder = false;                 // arm the sounder (beamformer side)
    std::optional<MacAddr> self_mac;      // own address for sounding (0x0610-0x0615)
    std::optional<MacAddr> beamformer;    // answered as beamformee
    bool mu = false;                      // MU beamformee instead of SU
    std::optional<MacAddr> txbf_peer;     // Jaguar3: TXBF entry at bring-up
  };

  struct Tuning {
    bool skip_iqk = false;
    bool skip_tx_power = false;           // Jaguar2
    bool skip_txgapk = false;             // RTL8822E
    bool skip_trx_reassert = false;       // Jaguar2
    bool skip_bf_rfe_init = false;        // Jaguar2
    bool skip_coex = false;
    bool j3_runtime_thread = false;
    bool no_dig = false;
    bool thermal_tracking = false;        // Jaguar2; the sampler sets it
    int32_t fw_retune = 0;                // <= 0 never, 1 when the family allows, >= 2 always
    int32_t reserved = 1;
    int32_t fw_table_offload = 0;         // the sampler sets it
    bool cca_mode = false;
    uint8_t igi_floor = 0x35;             // Jaguar3
    int32_t tx_power_step_index = 4;      // Jaguar3, quarter dB
    std::optional<uint8_t> rfe_type;
    std::optional<uint8_t> nb_dac;
    std::optional<uint8_t> nb_adc;
    std::optional<uint8_t> xtal_cap;
    std::optional<int32_t> reserved2;
    uint8_t dpdt_route = 0;               // RTL8822E: 0 by RFE type, 3 skips
    bool reserved3 = true;
  };

  struct Cfo {
    bool track = false;                   // CFO tracking in the receive loop
  };

  struct Debug {
    bool dump_canary = false;
    bool bb_dump = false;                 // "BBDUMP" lines during bring-up
    uint8_t efuse_option = 0;
    bool trace_writes = false;            // "debug.wreg" for every register write
    uint8_t hop_prof = 0;                 // "hop.prof" records of retunes
    bool gain_tables = false;             // RTL8822E
    std::string replay_path;              // empty: none
  };

  struct Usb {
    std::string lock_dir;                 // empty: /tmp
    bool zero_copy_rx = true;             // receive buffers in USB device memory
    std::optional<int32_t> reserved;
    std::optional<std::string> spare_text;
    bool reserved_flag = true;
  };

  Rx rx;
  Tx tx;
  Bf bf;
  Tuning tuning;
  Cfo cfo;
  Debug debug;
  Usb usb;
};

}  // namespace quarnell
