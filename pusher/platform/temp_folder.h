// Private temporary folders that are removed in every outcome: at the end of their scope, at
// the process's orderly exit, and, after a crash, by the next start. One file per OS
// (temp_folder_posix.cpp, temp_folder_win.cpp) under the shared rules of temp_folder.cpp.
#pragma once

#include <filesystem>
#include <string>

#include "files.h"

namespace dara::platform {

// A fresh folder named `prefix` plus a unique part in the system temporary folder, readable
// and writable by the current user only, removed with everything in it when the scope ends
// (removal errors ignored). While it lives it holds a lock that tells other processes it is
// in use. Throws std::filesystem::filesystem_error, or std::system_error once the process
// is ending.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  OwnedHandle lock_;
};

// Removes every folder that a live TempFolder of this process holds, and makes every later
// TempFolder fail: for a process about to exit. Safe to call from any thread.
void remove_live_temp_folders();

// Removes the folders in the system temporary folder whose names start with `prefix`, that
// belong to the current user and that no live TempFolder of any process holds: what a crash
// left behind. Never throws.
void remove_stale_temp_folders(const std::string& prefix);

// --- what each OS does its own way (temp_folder_posix.cpp, temp_folder_win.cpp) ---
namespace temp_folder_os {

// Creates the folder; throws std::filesystem::filesystem_error.
std::filesystem::path create_private(const std::string& prefix);
// Creates and locks the folder's lock file.
OwnedHandle lock(const std::filesystem::path& folder);
// True when `entry` is the current user's folder (no link) and its lock is free to take,
// or it has no lock file and is older than `min_age` (its owner died before locking it).
bool is_stale(const std::filesystem::path& entry,
              std::filesystem::file_time_type::duration min_age);

}  // namespace temp_folder_os
}  // namespace dara::platform
