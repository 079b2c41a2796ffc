// The app: the service and its page in the application window.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "context.h"
#include "launcher.h"
#include "service.h"
#include "std_streams.h"

int main() {
  try {
    dara::platform::redirect_missing_streams(dara::platform::default_log_path());
    // Fixed here once; everything after start-up only reads it.
    static const dara::Context context = dara::startup_context();
    // Never destroyed: request threads may still be running when the window closes.
    httplib::Server& app = *dara::make_app(context).release();
    dara::desktop::main(context, app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cubelathe-dara: %s\n", e.what());
    return 1;
  }
  // The window is closed. End now, without tearing down what the service threads still use.
  std::fflush(nullptr);
  std::quick_exit(0);
}
