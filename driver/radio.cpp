#include "driver/radio.h"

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
