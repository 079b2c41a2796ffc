// Being asked to end from outside: POSIX SIGINT and SIGTERM, Windows console control events.
// One file per OS: termination_posix.cpp, termination_win.cpp.
#pragma once

#include <functional>

namespace dara::platform {

// From now on, a request to end runs `on_request` once, on a thread of its own (never inside a
// signal handler), instead of ending the process at once. `on_request` is expected to end the
// process. A later call replaces the earlier one's action.
void on_termination_request(std::function<void()> on_request);

// Ends the process now with `status`, without running static destructors or exit handlers:
// threads that still serve may be using what those would tear down. Flushes stdio first.
[[noreturn]] void end_process(int status);

}  // namespace dara::platform
