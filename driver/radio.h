#pragma once
// IRadio: the abstract radio through which everything above the driver
// talks to a chip family.

#include "driver/events.h"
#include "driver/radio_types.h"

#include <condition_variable>
#include <functional>
#include <mutex>

class IRadio {
 public:
  virtual ~IRadio() = default;

  // Writes the "tx.report" record, then hands the report to the installed
  // callback.  The callback runs outside the TX-report mutex, so it may take
  // that mutex itself (to replace or clear itself, say); the delivery count
  // and the condition let whoever replaces the callback wait until no
  // delivery is running.
  void DeliverTxReport(quarnell::EventSink& sink, const quarnell::TxReport& report,
                       const char* fmt);

 protected:
  std::mutex tx_report_mutex;
  std::condition_variable tx_report_cond;  // notified after every delivery
  int tx_report_deliveries = 0;            // guarded by tx_report_mutex
  std::function<void(const quarnell::TxReport&)> tx_report_callback;  // guarded by tx_report_mutex
};
