#include <windows.h>

#include <random>
#include <system_error>

#include "temp_folder.h"

namespace dara::platform {

std::filesystem::path make_private_temp_folder(const std::string& prefix) {
  // The user's temporary folder is private to the user on Windows; CreateDirectoryW fails
  // when the name is taken, so a few tries give a fresh folder.
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = base / (prefix + std::to_string(random()));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::filesystem::filesystem_error(
      "cannot create a temporary folder", base,
      std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

}  // namespace dara::platform
