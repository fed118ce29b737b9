#pragma once
// When 40 MS/s proves unreliable for an analog watch, watch at 20 MS/s: for
// the rest of this opening of the adapter, or for good (until the user picks
// the watch rate again). Keeps the evidence: restarts of the stream, blocks
// lost while streaming, and how the receiver stopped.
//
// Times are zk::now_ms() values. Every operation takes the policy's mutex;
// the controller may call in while holding its state lock, never the other
// way round.

#include <cstdint>
#include <deque>
#include <mutex>

namespace zk {

class FallbackPolicy {
 public:
  enum Fallback : int {
    kNone = 0,
    kThisOpen = 1,
    kForGood = 2,
  };

  enum Stopped : int {
    kWedged = 1,  // the chip-to-host path wedged
    kGaveUp = 2,  // the receiver gave up streaming
  };

  // One lost-block reading.
  struct Mark {
    int64_t t_ms = 0;
    uint64_t lost = 0;  // the sampler's running count of banks lost while streaming
    uint64_t busy = 0;  // of those, lost while the receiver core was busy, since the watch began
  };

  // The rate shift a watch asked for at shift should use.
  int rate_for(int shift) const;
  bool active() const;
  bool disabled() const;

  void adapter_opened();
  void watch_rate_set();
  void watch_started(int64_t now_ms, bool counted);
  void watch_ended();

  // True when this restart made the policy fall back.
  bool stream_restarted(int64_t now_ms, double rate_hz);
  // Lost-block readings are taken at most every 200 ms.
  bool poll_due(int64_t now_ms);
  // Records a reading; true when it made the policy fall back. load is the
  // receiver core's busiest share (0..1).
  bool blocks_lost(int64_t now_ms, double rate_hz, uint64_t lost_total, double load);
  // Blocks lost while busy during the last 5 s.
  uint64_t late_busy(int64_t now_ms) const;
  // stopped: a Stopped value, anything else is ignored.
  void receiver_stopped(int stopped, bool watching, double rate_hz);

 private:
  bool counts(int64_t now_ms, double rate_hz) const;
  void fall_back(Fallback kind);
  void clear_windows();

  mutable std::mutex mutex;
  int state = kNone;
  bool off = false;
  bool watching = false;
  bool counted = false;
  int64_t watch_start_ms = 0;
  int64_t next_poll_ms = 0;
  int64_t first_reading_ms = -1;
  std::deque<int64_t> restarts;
  std::deque<Mark> marks;
};

}  // namespace zk
