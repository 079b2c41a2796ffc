#include <system_error>
#include <thread>
#include <vector>

#include "live_set.h"
#include "temp_folder.h"

namespace dara::platform {
namespace {

namespace fs = std::filesystem;

// A folder whose owner died between creating it and locking it: older than this, no live
// owner is still about to lock it.
constexpr std::chrono::seconds UNLOCKED_GRACE{60};

// Never destroyed: remove_live_temp_folders may run while the process exits.
LiveSet<fs::path>& live() {
  static auto* folders = new LiveSet<fs::path>;
  return *folders;
}

// Removes `folder` with everything in it, trying again while it is still there: the owner
// and the exit path may remove the same folder at once, and each then sees entries vanish
// under it.
void remove_fully(const fs::path& folder) {
  constexpr int ATTEMPTS = 5;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (fs::symlink_status(folder, ignored).type() == fs::file_type::not_found) return;
  }
}

// Removes the folder's entries side by side, each but the first on a thread of its own, then
// the folder: its large entries (for a push, the archive and its unpacked copy) take about as
// long each.
void remove_side_by_side(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  {
    std::vector<std::jthread> removals;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      try {
        removals.emplace_back([&entry = entries[i]] {
          std::error_code ignored;
          fs::remove_all(entry, ignored);
        });
      } catch (const std::system_error&) {
        // No thread for it: the folder's own removal takes it.
      }
    }
    if (!entries.empty()) fs::remove_all(entries.front(), error);
  }
  remove_fully(folder);
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix)
    : folder_(temp_folder_os::create_private(prefix)) {
  try {
    lock_ = temp_folder_os::lock(folder_);
    if (!live().add(folder_)) {
      throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                              "the program is ending");
    }
  } catch (...) {
    lock_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw;
  }
}

TempFolder::~TempFolder() {
  // Windows cannot remove a file that is open, so the lock goes first. The folder stays live
  // until it is gone, so that a process ending meanwhile removes it too before it exits.
  lock_.reset();
  remove_side_by_side(folder_);
  live().forget(folder_);
}

void remove_live_temp_folders() {
  live().end_all(remove_fully);
}

void remove_stale_temp_folders(const std::string& prefix) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return;
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const fs::path& entry = it->path();
    if (!entry.filename().u8string().starts_with(std::u8string(prefix.begin(), prefix.end()))) {
      continue;
    }
    if (temp_folder_os::is_stale(entry, UNLOCKED_GRACE)) {
      std::error_code ignored;
      fs::remove_all(entry, ignored);
    }
  }
}

}  // namespace dara::platform
