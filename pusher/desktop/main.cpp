// The app: the service and its page in the application window.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config.h"
#include "launcher.h"
#include "service.h"
#include "std_streams.h"
#include "window.h"

int main() {
  try {
    dara::desktop::redirect_missing_streams(dara::desktop::default_log_path());
    dara::BASE = dara::default_base();
    // Never destroyed: request threads may still be running when the window closes.
    httplib::Server& app = *dara::make_app().release();
    dara::desktop::ICON_PNG = dara::desktop::icon_path(dara::BASE);
    dara::desktop::main(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cubelathe-dara: %s\n", e.what());
    return 1;
  }
  // The window is closed. End now, without tearing down what the service threads still use.
  std::fflush(nullptr);
  std::quick_exit(0);
}
