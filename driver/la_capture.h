#pragma once
// One capture of the chip's logic analyser: it records 64-bit words of a
// baseband or MAC debug signal into the packet buffer until a trigger
// fires. A run saves every register it touches, programs and arms the
// block, polls for completion, reads the words back through the packet
// buffer window (0x8000-0x8FFF, page in 0x140) and restores what it saved,
// whatever happened. After it has seen the chip stop answering it never
// touches it again.

#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quarnell {

// A family's analyser: buffer bounds are byte addresses in the packet
// buffer.
struct LaRegs {
  bool jaguar3 = false;
  uint32_t buf_start = 0;
  uint32_t buf_end = 0;
  bool dbg_port_regs = false;  // 0x8FC written, 0x198C saved
  bool clock_bit = false;      // 0x95C bit 23 set
  bool full_buffer_option = false;
  uint8_t trig_unit_pos = 0;   // bit position of the trigger-time unit in 0x7CC
};

struct LaParams {
  uint8_t mode = 1;            // 4: MAC trigger; anything else: baseband trigger
  uint8_t trig_option = 0;
  uint8_t bb_field_a = 0;
  uint8_t bb_field_b = 0;
  uint32_t dbg_port = 0;
  uint8_t src_11ac = 0;
  uint8_t trig_signal = 0;
  uint8_t edge = 0;            // the edge/option bit
  uint32_t trig_time = 0;
  bool full_buffer = false;
  uint32_t poll_interval_ms = 0;
  int poll_count = 0;
  uint32_t max_words = 0;      // 0: all
};

struct LaResult {
  bool captured = false;
  bool wedged = false;
  bool poll_timeout = false;
  bool no_la_block = false;
  bool wrapped = false;
  uint32_t write_pointer = 0;  // in 8-byte words
  std::vector<uint64_t> words;  // second 32-bit half above the first
};

class LaCapture {
 public:
  LaCapture(RtlAdapter adapter, std::shared_ptr<Logger> logger, LaRegs regs)
      : adapter_(std::move(adapter)), logger_(std::move(logger)), regs_(regs) {}

  // A register read that fails ends the run: the saved registers are put
  // back first, then the failure passes to the caller.
  LaResult run(const LaParams& params);

  bool is_chip_alive();
  void set_reg(uint16_t address, uint32_t mask, uint32_t value);
  void snapshot();
  void restore();
  void setup_trigger_time(const LaParams& params);
  void setup_bb(const LaParams& params);
  void setup_dbg_port(const LaParams& params);
  void setup_mac(const LaParams& params);
  bool poll(const LaParams& params);
  void readback(const LaParams& params, LaResult& result);

  bool wedged() const { return wedged_; }
  const std::vector<std::pair<uint16_t, uint32_t>>& saved() const { return saved_; }

 private:
  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  LaRegs regs_;
  bool wedged_ = false;
  std::vector<std::pair<uint16_t, uint32_t>> saved_;
};

}  // namespace quarnell
