// The service started by itself: 127.0.0.1, port 8766, no fallback port.

#include <cstdio>
#include <exception>

#include "context.h"
#include "service.h"

int main() {
  try {
    const dara::Context context = dara::startup_context();
    auto app = dara::make_app(context);
    dara::remove_stale_push_folders();
    // Asked to end: nothing of a push in progress may outlive the process.
    dara::end_service_on_request(*app);
    dara::run_app(*app, dara::LOOPBACK, dara::PREFERRED_PORT);
  } catch (const dara::PortUnavailable&) {
    std::fprintf(stderr,
                 "cubelathe-dara-server: port %d on %s is in use; another copy of CubeLathe "
                 "Dara may already be running.\n",
                 dara::PREFERRED_PORT, dara::LOOPBACK);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cubelathe-dara-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
