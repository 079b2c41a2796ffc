/*
 * Implements the owned handle, file and folder operations on POSIX descriptors. Failed system
 * calls become std::system_error carrying errno, while reads, writes and truncation start again
 * when a signal interrupts them. Folder works relative to its open descriptor, so renaming the
 * folder does not redirect later calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files.h"

namespace dara::platform {
namespace {

// Reads errno, so it must run before any other call can change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int fd_of(NativeHandle handle) {
  return static_cast<int>(handle);
}

NativeHandle checked(int fd, const char* what) {
  if (fd < 0) fail(what);
  return fd;
}

}  // namespace

void OwnedHandle::reset(NativeHandle value) noexcept {
  if (value_ != -1) ::close(fd_of(value_));
  value_ = value;
}

File File::open_for_reading(const std::filesystem::path& path) {
  File file(checked(::open(path.c_str(), O_RDONLY | O_CLOEXEC), "open"));
  struct stat info {};
  if (::fstat(fd_of(file.handle_.get()), &info) != 0) fail("fstat");
  // Opening read-only also succeeds on a directory, so the type is checked, on the descriptor
  // itself rather than by path.
  if (!S_ISREG(info.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "open");
  return file;
}

File File::create_new(const std::filesystem::path& path) {
  return File(checked(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), "create"));
}

std::uint64_t File::size() const {
  struct stat info {};
  if (::fstat(fd_of(handle_.get()), &info) != 0) fail("fstat");
  return static_cast<std::uint64_t>(info.st_size);
}

// pread leaves the file position alone; a result of 0 for a non-zero size means the end of the
// file.
std::size_t File::read_at(std::uint64_t offset, char* out, std::size_t size) const {
  for (;;) {
    const ssize_t got = ::pread(fd_of(handle_.get()), out, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail("read");
  }
}

void File::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_of(handle_.get()), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // byte 4 with 6 left.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void File::truncate(std::uint64_t size) {
  while (::ftruncate(fd_of(handle_.get()), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) fail("truncate");
  }
}

void File::close() {
  // Released before closing, so the destructor cannot close the same number again, even when this
  // throws.
  if (::close(fd_of(handle_.release())) != 0) fail("close");
}

Folder Folder::open(const std::filesystem::path& path) {
  return Folder(checked(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open folder"));
}

void Folder::make_folder(const std::string& relative) const {
  if (::mkdirat(fd_of(handle_.get()), relative.c_str(), 0755) == 0) return;
  if (errno != EEXIST) fail("mkdir");
  // Something already stands there: only a real folder will do, never a file or a link.
  struct stat info {};
  if (::fstatat(fd_of(handle_.get()), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    fail("stat");
  if (!S_ISDIR(info.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "mkdir");
}

File Folder::create_file(const std::string& relative) const {
  // O_NOFOLLOW refuses a link only at the last component of the path; links in earlier components
  // are still followed.
  return File(checked(::openat(fd_of(handle_.get()), relative.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644),
                      "create"));
}

}  // namespace dara::platform
