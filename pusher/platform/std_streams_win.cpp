#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <system_error>

#include "std_streams.h"

namespace dara::platform {

// The open log file's C runtime descriptor; stays open for the life of the process. -1 when
// both streams were there.
int _log = -1;

namespace {

bool absent(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

[[noreturn]] void fail(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// The temporary folder is the user's own on Windows, but a reparse point planted at the log's
// fixed name is still never written through.
int open_log(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot open the log file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(file);
    fail(ERROR_CANT_ACCESS_FILE, "the log file is not a regular file");
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    fail(ERROR_TOO_MANY_OPEN_FILES, "cannot use the log file");
  }
  return fd;
}

// The log takes the place of descriptor `fd` (1 or 2) and of the stream on it. A program
// without a console has no descriptor behind the stream at all (_fileno gives -2), and
// msvcrt's freopen refuses such a stream, so the stream is given its standard number back:
// MinGW declares msvcrt's FILE with that field.
void install(int log, int fd, DWORD which, std::FILE* stream) {
  if (_dup2(log, fd) != 0) fail(ERROR_INVALID_HANDLE, "cannot install the log file");
  if (_fileno(stream) < 0) stream->_file = fd;
  std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
  // Keeps the system's view the same as the C runtime's.
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace

void redirect_missing_streams(const std::filesystem::path& log_path) {
  const bool out_missing = absent(STD_OUTPUT_HANDLE);
  const bool err_missing = absent(STD_ERROR_HANDLE);
  if (!out_missing && !err_missing) return;
  _log = open_log(log_path);
  if (out_missing) install(_log, 1, STD_OUTPUT_HANDLE, stdout);
  if (err_missing) install(_log, 2, STD_ERROR_HANDLE, stderr);
}

std::filesystem::path default_log_path() {
  return std::filesystem::temp_directory_path() / LOG_FILE_NAME;
}

}  // namespace dara::platform
