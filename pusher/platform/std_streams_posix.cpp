#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "std_streams.h"

namespace dara::platform {

// The open log file; stays open for the life of the process. -1 when both streams were there.
int _log = -1;

namespace {

bool absent(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The log's name is fixed and the folder shared, so another user could plant a link or a
// file there: never follow a link, and write only to a regular file of our own.
int open_log(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open the log file");
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot inspect the log file");
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    fail("the log file is not a regular file of this user");
  }
  // Keep the log above the standard descriptors, which are about to be filled.
  if (fd <= 2) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) fail("cannot move the log file descriptor");
    ::close(fd);
    fd = high;
  }
  return fd;
}

void install(int log, int fd, std::FILE* stream) {
  if (::dup2(log, fd) < 0) fail("cannot install the log file");
  std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
}

}  // namespace

void redirect_missing_streams(const std::filesystem::path& log_path) {
  const bool out_missing = absent(STDOUT_FILENO);
  const bool err_missing = absent(STDERR_FILENO);
  if (!out_missing && !err_missing) return;
  _log = open_log(log_path);
  if (out_missing) install(_log, STDOUT_FILENO, stdout);
  if (err_missing) install(_log, STDERR_FILENO, stderr);
}

std::filesystem::path default_log_path() {
  return std::filesystem::temp_directory_path() / LOG_FILE_NAME;
}

}  // namespace dara::platform
