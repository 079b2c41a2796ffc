#include <system_error>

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
  live().forget(folder_);
  // Windows cannot remove a file that is open, so the lock goes first.
  lock_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void remove_live_temp_folders() {
  live().end_all([](const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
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
