#include <windows.h>

#include <random>
#include <system_error>

#include "temp_folder.h"

namespace dara::platform::temp_folder_os {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* LOCK_NAME = L".lock";

}  // namespace

fs::path create_private(const std::string& prefix) {
  // The user's temporary folder is private to the user on Windows; CreateDirectoryW fails
  // when the name is taken, so a few tries give a fresh folder.
  std::random_device random;
  const auto base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto folder = base / (prefix + std::to_string(random()));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw fs::filesystem_error(
      "cannot create a temporary folder", base,
      std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// A file open with no sharing: nobody else can open it while this process lives, and the
// system closes it when the process dies.
OwnedHandle lock(const fs::path& folder) {
  const HANDLE file = CreateFileW((folder / LOCK_NAME).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot lock the temporary folder");
  }
  return OwnedHandle(reinterpret_cast<NativeHandle>(file));
}

bool is_stale(const fs::path& entry, fs::file_time_type::duration min_age) {
  const DWORD attributes = GetFileAttributesW(entry.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  const HANDLE file = CreateFileW((entry / LOCK_NAME).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return true;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  std::error_code error;
  const auto written = fs::last_write_time(entry, error);
  return !error && fs::file_time_type::clock::now() - written > min_age;
}

}  // namespace dara::platform::temp_folder_os
