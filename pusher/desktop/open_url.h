// Opens an address in the user's default browser without waiting for the browser.
// One file per OS: open_url_linux.cpp (xdg-open), open_url_mac.cpp (open), open_url_win.cpp.
#pragma once

#include <string>

namespace dara::desktop {

// Starts the system's opener for `url`, detached; whether a browser came up is not checked.
void open_in_browser(const std::string& url);

}  // namespace dara::desktop
