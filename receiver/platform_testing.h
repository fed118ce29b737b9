#pragma once
// For tests only: lets a test see how the receiver core behaves when the
// system refuses a scheduling request. Not part of the receiver's interface.

namespace zk::platform::testing {

// While set, request_user_interactive() reports a refusal without asking.
void force_qos_refusal(bool refuse);

}  // namespace zk::platform::testing
