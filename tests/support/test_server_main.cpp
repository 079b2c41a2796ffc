// Runs the service for tests driven from outside the process: on 127.0.0.1 and the port
// given as the first argument (0 or none: any free port), with BASE from the second argument
// when given. Prints the bound port as its first line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <httplib.h>

#include "context.h"
#include "service.h"

int main(int argc, char** argv) {
  try {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const dara::Context context =
        argc > 2 ? dara::context_for(std::filesystem::absolute(argv[2])) : dara::startup_context();
    auto app = dara::make_app(context);
    dara::remove_stale_push_folders();
    dara::end_service_on_request(*app);
    const int bound = dara::bind_app(*app, dara::LOOPBACK, port);
    std::printf("%d\n", bound);
    std::fflush(stdout);
    dara::serve_app(*app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dara-test-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
