/*
 * Makes temporary folders whose use can be detected from another process. A folder is created
 * first, then a lock file inside it is flocked, and the returned handle holds that lock while it
 * stays open. is_stale tries for the same lock: getting it means no live owner holds it.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "temp_folder.h"

namespace dara::platform::temp_folder_os {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOCK_NAME = ".lock";

}  // namespace

fs::path create_private(const std::string& prefix) {
  const std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp creates the folder with mode 0700.
  if (mkdtemp(name.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a temporary folder", pattern,
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(name.data());
}

// flock: the lock belongs to this open file, children never get the descriptor, and the
// system drops it when the process dies, however it dies.
OwnedHandle lock(const fs::path& folder) {
  OwnedHandle file(::open((folder / LOCK_NAME).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open() || ::flock(static_cast<int>(file.get()), LOCK_EX | LOCK_NB) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot lock the temporary folder");
  }
  return file;
}

bool is_stale(const fs::path& entry, fs::file_time_type::duration min_age) {
  struct stat info {};
  // lstat does not follow links, so a symlink to a folder is never reported stale, nor is another
  // user's folder.
  if (::lstat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  OwnedHandle file(::open((entry / LOCK_NAME).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) {
    // No lock file may mean an owner still between create_private and lock, so only age decides.
    if (errno != ENOENT) return false;
    std::error_code error;
    const auto written = fs::last_write_time(entry, error);
    return !error && fs::file_time_type::clock::now() - written > min_age;
  }
  return ::flock(static_cast<int>(file.get()), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace dara::platform::temp_folder_os
