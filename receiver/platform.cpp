#include "receiver/platform.h"

#include "receiver/platform_testing.h"

#include <atomic>

#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace zk::platform {
namespace {

std::atomic<bool> g_force_refusal{false};

}  // namespace

bool request_user_interactive() {
  if (g_force_refusal.load(std::memory_order_relaxed)) return false;
#if defined(__APPLE__)
  // QOS_CLASS_USER_INTERACTIVE (0x21) is also what keeps a thread on the
  // performance cores of a hybrid processor.
  return pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0) == 0;
#else
  return true;
#endif
}

namespace testing {

void force_qos_refusal(bool refuse) { g_force_refusal.store(refuse); }

}  // namespace testing
}  // namespace zk::platform
