// Where a navigation of the application window may go. Pure rules shared by every window
// backend: the window shows only the service's own origin; the rest of the web belongs in
// the user's browser, and local files never replace the page.
#pragma once

#include <optional>
#include <string>

namespace dara::desktop {

enum class Navigation {
  show,     // load it in the window
  browser,  // hand it to the default browser and leave the window as it is
  ignore,   // do nothing at all
};

// "scheme://host:port" with scheme and host in lower case and the scheme's default port
// filled in, for http and https addresses (and blob: addresses made by such a page);
// nothing for every other kind of address.
std::optional<std::string> web_origin(const std::string& uri);

// What to do with a request to load `target` while the window shows `app_url`.
// `new_window` is true for links and scripts that ask for a window of their own.
Navigation judge_navigation(const std::string& app_url, const std::string& target, bool new_window);

}  // namespace dara::desktop
