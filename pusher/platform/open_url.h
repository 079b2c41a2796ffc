// Opens an address in the user's default browser without waiting for the browser.
// One file per OS family: open_url_posix.cpp (xdg-open on Linux, open on macOS, as CMake
// sets), open_url_win.cpp.
#pragma once

#include <string>

namespace dara::platform {

// Starts the system's opener for `url`, detached; whether a browser came up is not checked.
void open_in_browser(const std::string& url);

}  // namespace dara::platform
