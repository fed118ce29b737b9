#include "receiver/scan/pilots.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

// Two findings this close are one transmitter.
constexpr double kSameMHz = 4.0;
// An FM carrier's images and overload products lie within this distance and
// at least kImageDb weaker.
constexpr double kImageMHz = 15.0;
constexpr float kImageDb = 2.0f;

}  // namespace

std::vector<PilotCopy> Pilots::add(std::vector<Pilot> const& found, double preferred_mhz) {
  merge(found);
  return drop_copies(preferred_mhz);
}

void Pilots::merge(std::vector<Pilot> const& found) {
  for (auto const& p : found) {
    auto q = std::find_if(list.begin(), list.end(), [&](Pilot const& q) {
      return q.kind == p.kind && std::fabs(q.mhz - p.mhz) < kSameMHz;
    });
    if (q == list.end()) {
      list.push_back(p);
    } else if (p.snr >= q->snr - 3.0f) {
      *q = p;
    } else {
      q->t_ms = p.t_ms;
    }
  }
  std::stable_sort(list.begin(), list.end(), [](Pilot const& a, Pilot const& b) { return a.snr > b.snr; });
}

std::vector<PilotCopy> Pilots::drop_copies(double preferred_mhz) {
  std::vector<PilotCopy> copies;
  std::vector<Pilot> kept;
  std::vector<Pilot> sources;
  for (auto const& p : list) {
    if (p.kind == Kind::hdzero) {
      kept.push_back(p);
      continue;
    }
    auto q = std::find_if(sources.begin(), sources.end(), [&](Pilot const& q) {
      return std::fabs(q.mhz - p.mhz) < kImageMHz && q.snr >= p.snr + kImageDb;
    });
    if (q == sources.end()) {
      kept.push_back(p);
      sources.push_back(p);
    } else if (preferred_mhz > 0 && std::fabs(p.mhz - preferred_mhz) < kSameMHz) {
      // The user asked for this one: keep it, but let it explain no other.
      kept.push_back(p);
    } else {
      copies.push_back({p.mhz, q->mhz});
    }
  }
  list = std::move(kept);
  return copies;
}

std::pair<Kind, double> Pilots::watch_after_scan(double preferred_mhz, Kind kind) const {
  if (preferred_mhz > 0 && !list.empty()) {
    Pilot const* same = nullptr;
    Pilot const* other = nullptr;
    for (auto const& p : list) {
      if (!(std::fabs(p.mhz - preferred_mhz) < kSameMHz)) continue;
      // The last in list order: drop_copies keeps weaker pilots near the
      // preferred frequency for exactly this choice.
      (p.kind == kind ? same : other) = &p;
    }
    if (Pilot const* p = same ? same : other) return {p->kind, p->mhz};
  }
  if (!list.empty()) return {list.front().kind, list.front().mhz};
  return {kind, preferred_mhz};
}

}  // namespace zk
