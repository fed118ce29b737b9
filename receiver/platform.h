#pragma once
// The receiver core's view of the operating system's thread scheduling.

namespace zk::platform {

// Asks for the user-interactive quality-of-service class (relative priority
// 0) for the calling thread; true when the system granted it. Where the
// system has no such classes the request is a no-op that succeeds.
bool request_user_interactive();

}  // namespace zk::platform
