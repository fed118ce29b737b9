#include "driver/radio.h"

void IRadio::FastRetune(uint8_t channel, bool /*unused*/) {
  SelectedChannel sc = GetSelectedChannel();
  sc.channel = channel;
  SetMonitorChannel(sc);
}

void IRadio::FastSetBandwidth(ChannelWidth_t width) {
  SelectedChannel sc = GetSelectedChannel();
  sc.width = width;
  SetMonitorChannel(sc);
}

quarnell::AmpduMode IRadio::GetAmpduMode() {
  quarnell::AmpduMode m;
  m.enabled = false;
  m.tid = 0;
  m.max = 16;
  m.density = 7;
  m.no_ack = true;
  m.max_time = 0x20;
  m.burst_clr = true;
  return m;
}

size_t IRadio::send_packets(const TxPacketView* views, size_t count) {
  if (views == nullptr) return 0;
  size_t sent = 0;
  for (size_t i = 0; i < count; ++i) {
    if (views[i].data == nullptr) continue;
    if (send_packet(views[i].data, views[i].length)) ++sent;
  }
  return sent;
}

RxEnergy IRtlRadio::GetRxEnergy(bool /*also_nhm*/) {
  RxEnergy e;
  e.tick_us = 4;
  return e;
}

void IRadio::DeliverTxReport(quarnell::EventSink& sink, const quarnell::TxReport& report,
                             const char* fmt) {
  quarnell::emit_tx_report(sink, report, fmt);
  std::function<void(const quarnell::TxReport&)> callback;
  {
    std::lock_guard lock(tx_report_mutex);
    if (!tx_report_callback) return;
    callback = tx_report_callback;
    ++tx_report_deliveries;
  }
  // Whatever the callback throws, the count must come back down, or a waiter
  // for "no delivery running" would wait for ever.
  struct Done {
    IRadio& radio;
    ~Done() {
      // Notified under the mutex: a woken waiter may go on to destroy the
      // radio, and the condition must not be touched after that.
      std::lock_guard lock(radio.tx_report_mutex);
      --radio.tx_report_deliveries;
      radio.tx_report_cond.notify_all();
    }
  } done{*this};
  callback(report);
}
