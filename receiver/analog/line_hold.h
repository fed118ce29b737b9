#pragma once
// Keeps the line grid when the hsyncs fade into noise: every line's sync
// region is folded into a running average (the sync fold) and every held
// line into a whole-line average (the line fold); the true line period is
// measured over thousands of lines; each closed line is judged: hold the
// grid by the fold, let go, or re-phase where the fold shows the grid slipped.

#include "receiver/analog/fields.h"
#include "receiver/analog/pulses.h"
#include "receiver/log_cap.h"

#include <cstdint>

namespace zk {

class LineHold {
 public:
  static constexpr int32_t kNever = 1 << 30;

  struct Line {
    double start = 0;
    double next = 0;
    int64_t line_index = 0;
    int64_t field_line = -1;
    uint64_t lines = 0;
    bool vsync_like = false;
    double line_len = 0;
    float sign = 1;
    float tip = 0;
    float blank = 0;
    float snr32 = 0;
  };

  struct Verdict {
    double next = 0;
    double line_len = 0;
    LevelPair levels;
    bool set_levels = false;
    bool jumped = false;
  };

  LineHold(double rate, double limit_s);

  void set_std(double line_len);
  Verdict line(SyncSamples const& samples, Line const& l);
  void acquired();
  void jumped();
  void restart();

  // Named steps of line().
  void enter();
  void stale();
  void sure(double position, uint64_t line_index);
  void fold_line(SyncSamples const& samples, double start, float sign);
  void wide_fold(SyncSamples const& samples, double start, float sign);
  // The sync fold's pulse near the grid: found, and its edge in bins.
  bool look(Fold::Pulse& p);
  // True when it re-phased (the verdict says where).
  bool wide_look(Line const& l, char const* note, Verdict& v, bool clear_on_miss);
  void fold_moved(double t);
  float fold_noise() const;
  void go_weak(Line const& l, Verdict& v);

  int good_marks() const { return __builtin_popcountll(hsync_marks | grace_marks); }
  bool knows_period() const { return period_known; }
  void forget_period() { period_known = false; }

  double rate;
  double limit_s;
  uint64_t hsync_marks = 0;
  uint64_t grace_marks = ~uint64_t(0);
  bool holding = false;
  int32_t held_lines = 0;
  int32_t since_hold = kNever;
  int32_t unconfirmed = 0;
  int32_t since_confirmed = 0;
  uint64_t holds = 0;
  int32_t edge_at = 0;
  int32_t sync_fill = 0;
  int32_t tick = 0;
  float fold_power = 0;
  double edge_offset = 0;
  int32_t offset_count = 0;
  double shift_acc = 0;
  bool agrees = false;
  int32_t line_fill = 0;
  double candidate_offset = 0;
  uint64_t candidate_line = 0;
  double anchor = -1;
  uint64_t anchor_line = 0;
  double start_anchor = -1;
  uint64_t start_line = 0;
  double mid_anchor = -1;
  uint64_t mid_line = 0;
  double period = 0;
  bool period_known = false;

  Fold sync_fold;
  Fold line_fold;
  // Re-phases by the fold may come at every 32nd line of a troubled
  // signal: at most ten lines a second of signal reach the log.
  LogCap rephase_log{"video: re-phased the line grid by the fold of the lines"};

 private:
  double us(double x) const { return x * 1e-6 * rate; }
  int32_t search_bins_ = 0;
};

}  // namespace zk
