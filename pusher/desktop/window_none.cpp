// For builds without a web-view toolkit: there is never a window, so the launcher always
// takes the browser fallback.
#include "window.h"

namespace dara::desktop {

void run_window(const std::string&, const std::filesystem::path&) {
  throw WindowError("this build has no web-view window toolkit");
}

}  // namespace dara::desktop
