/*
 * Answers whether kernels may take their wide copies by joining a processor check, made once and
 * kept, with two switches that start on. The AVX-512 answer goes through the AVX2 one, so the AVX2
 * switch alone turns off both. Builds for other processors answer false.
 */
#include "sim/air/simd.h"

#include <atomic>

namespace sim {

namespace {

// The switches guard no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_allowed{true};
std::atomic<bool> g_allowed_512{true};

bool processor_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

bool processor_has_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
#else
  return false;
#endif
}

}  // namespace

bool air_avx2() { return processor_has_avx2() && g_allowed.load(std::memory_order_relaxed); }

void allow_air_avx2(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }

bool air_avx512() {
  return processor_has_avx512() && air_avx2() && g_allowed_512.load(std::memory_order_relaxed);
}

void allow_air_avx512(bool allowed) { g_allowed_512.store(allowed, std::memory_order_relaxed); }

}  // namespace sim
