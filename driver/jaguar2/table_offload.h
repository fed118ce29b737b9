#pragma once
// The firmware table offload's transport on this family: batches go down as
// reserved pages through the firmware loader's page writer, the command
// through the MAC init's H2C queue, numbered by its sequence counter.

#include "driver/halmac_cfg_param.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/jaguar2/halmac_jaguar2_mac_init.h"

namespace jaguar2 {

// Both objects outlive the offload writer made with the result. The MAC
// init's queues must be set (its reserved-page boundary gives the page).
inline quarnell::HalmacCfgParam::Transport table_offload_transport(HalmacJaguar2Fw& fw,
                                                                   HalmacJaguar2MacInit& mac) {
  quarnell::HalmacCfgParam::Transport t;
  t.send_page = [&fw](uint16_t page, const uint8_t* data, uint32_t length) {
    return fw.send_fw_page(page, data, length, false);
  };
  t.send_h2c = [&mac](const uint8_t* packet) { return mac.send_h2c_pkt(packet); };
  t.next_seq = [&mac] { return mac.h2c_seq++; };
  t.wait_h2c_idle = [&mac] { mac.wait_h2c_drained(20); };
  t.read_reg32 = [&fw](uint16_t address) { return fw.adapter.transport->read32(address); };
  t.page = mac.cfg_param_page();
  t.loc = mac.cfg_param_loc();
  t.max_cmds = 160;
  return t;
}

}  // namespace jaguar2
