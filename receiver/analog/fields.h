#pragma once
// Where the fields begin: the vertical sync (the run of broad pulses) seen in
// the closed lines, and the rhythm of field starts that arbitrates between
// what the vertical syncs say and what the past fields promise.

#include "receiver/analog/types.h"

#include <array>
#include <cstdint>
#include <optional>

namespace zk {

struct FieldStart {
  int32_t parity = -1;  // 0 or 1; -1: none
  int64_t line = 0;     // the decoder's line index at which the field begins

  bool operator==(FieldStart const&) const = default;
};

// The decoder's sync-path samples: sample count n at ring[n mod kSize].  A
// window is usable when it lies within the last kMaxAge samples before `now`.
struct SyncSamples {
  static constexpr size_t kSize = 8192;
  static constexpr uint64_t kMaxAge = 8191;

  float const* ring = nullptr;
  uint64_t now = 0;

  // Sample indices of [from, to) rounded inward; false when not usable or empty.
  bool window(double from, double to, uint64_t& first, uint64_t& end) const;
  float at(uint64_t n) const { return ring[n & (kSize - 1)]; }
};

class VertSync {
 public:
  // Two values per line, the mean level of each half line in the window
  // after its start (0 = sync tip, 1 = blanking); a field start when the
  // history shows the broad half lines of a vertical sync.
  std::optional<FieldStart> line(SyncSamples const& samples, double start, double line_len,
                                 double rate, float sign, LevelPair levels, bool pal,
                                 int64_t line_index);
  void clear() { count = 0; }
  // H(j) with H(0), H(1) the halves of the last line; needs count >= 2 - j.
  float half(int j) const { return history[size_t(count - 2 + int64_t(j)) & 15]; }

  std::array<float, 16> history{};
  uint64_t count = 0;
};

class FieldRhythm {
 public:
  enum Signal : int32_t { kPlain = 0, kJustReleased = 1, kHeld = 2 };

  struct After {
    int64_t gap = 0;
    int32_t next_parity = 0;
    int32_t confidence = 0;  // 0 none, 1 seen once, 2 learnt
  };

  std::optional<FieldStart> seen(FieldStart current, FieldStart found, int64_t lines_per_field,
                                 Signal s);
  std::optional<FieldStart> found(FieldStart current, FieldStart pending, int64_t lines_per_field);
  std::optional<FieldStart> overdue(FieldStart current, int64_t now) const;
  void learn(FieldStart current, FieldStart next, int64_t lines_per_field);
  void forget();
  void doubt();
  // Construction, standard change, loss.
  void clear();
  int32_t confidence(int32_t parity) const {
    return parity == 0 || parity == 1 ? after[size_t(parity)].confidence : 0;
  }

  std::array<After, 2> after{};
  int32_t misses = 0;
  int32_t votes = 0;
  int32_t vote_parity = -1;
  int64_t vote_line = 0;
  bool relearn = false;
  bool in_doubt = false;

 private:
  bool learnt(FieldStart current) const { return confidence(current.parity) >= 2; }
};

}  // namespace zk
