#include "receiver/isa.h"

namespace zk {

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = [] {
    __builtin_cpu_init();  // in case this runs before the library's own set-up
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
#else
  return false;
#endif
}

Isa fast_isa() { return has_avx2() ? Isa::avx2 : Isa::baseline; }

}  // namespace zk
