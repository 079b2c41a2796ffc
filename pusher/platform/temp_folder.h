// Private temporary folders. One file per OS: temp_folder_posix.cpp, temp_folder_win.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace dara::platform {

// Creates a fresh folder named `prefix` plus a unique part in the system temporary folder,
// readable and writable by the current user only. Throws std::filesystem::filesystem_error.
std::filesystem::path make_private_temp_folder(const std::string& prefix);

// Removes `folder` with everything in it when the scope ends, ignoring removal errors.
class TempFolderGuard {
 public:
  explicit TempFolderGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~TempFolderGuard() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempFolderGuard(const TempFolderGuard&) = delete;
  TempFolderGuard& operator=(const TempFolderGuard&) = delete;
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace dara::platform
