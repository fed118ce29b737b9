#pragma once
// The stage timer of the Jaguar3 bring-up: each lap writes one
// "init.timing" record with the stage's milliseconds and, on USB, the
// control transfers it took. The record of the whole run ("total") is
// written once, at the latest when the timer goes, so an exception that
// leaves a timed bring-up still ends its timing.
//
// Time comes from the clock seam, so a manual clock gives exact figures.

#include "driver/logger.h"

#include <cstdint>
#include <functional>
#include <memory>

class InitTimer {
 public:
  // xfers answers the transport's control-transfer count (empty: records
  // carry no "xfers"); sync drains the pipelined register writes before
  // each lap, so that a stage's time includes its own writes.
  InitTimer(std::shared_ptr<Logger> logger, const char* name, std::function<uint64_t()> xfers,
            std::function<void()> sync);
  ~InitTimer();
  InitTimer(const InitTimer&) = delete;
  InitTimer& operator=(const InitTimer&) = delete;

  // One record: "<name>.<stage>" (cut to 95 characters), ms, and xfers
  // when the timer counts transfers.
  void emit(const char* stage, int64_t ms, int64_t xfers);
  // Ends a stage: drains the writes, records the time and transfers since
  // the previous lap.
  void lap(const char* stage);
  // The "total" record now; later calls and the destructor add none.
  void total();

 private:
  std::shared_ptr<Logger> logger;
  const char* name;
  std::function<uint64_t()> xfers;
  std::function<void()> sync;
  int64_t t0 = 0;
  int64_t t_last = 0;
  uint64_t x0 = 0;
  uint64_t x_last = 0;
  bool total_done = false;
};
