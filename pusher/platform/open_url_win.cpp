#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "open_url.h"

namespace dara::platform {

void open_in_browser(const std::string& url) {
  // ShellExecute hands the address to the default browser and returns without waiting.
  ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace dara::platform
