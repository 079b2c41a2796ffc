// The app: the service and its page in the application window.
#include <cstdio>
#include <exception>

#include "context.h"
#include "launcher.h"
#include "service.h"
#include "std_streams.h"
#include "termination.h"

int main() {
  try {
    dara::platform::redirect_missing_streams(dara::platform::default_log_path());
    // Fixed here once; everything after start-up only reads it.
    static const dara::Context context = dara::startup_context();
    // Never destroyed: request threads may still be running when the window closes.
    dara::http::Server& app = *dara::make_app(context).release();
    dara::remove_stale_push_folders();
    // In the window, the toolkit takes these requests and closes the window; in the browser
    // fallback they end the process here. Either way no push outlives the process.
    dara::end_service_on_request(app);
    dara::desktop::main(context, app);
    // The window is closed.
    dara::end_service(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cubelathe-dara: %s\n", e.what());
    return 1;
  }
  // End now, without tearing down what the service threads still use.
  dara::platform::end_process(0);
}
