/*
 * Asks Windows for the path, doubling the buffer until it fits.
 */
#include <windows.h>

#include <filesystem>
#include <vector>

#include "self_path.h"

namespace dara::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A cut-off path returns the full buffer size, so 260 grows to 520.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace dara::platform
