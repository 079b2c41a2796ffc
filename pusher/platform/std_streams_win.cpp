#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <system_error>

#include "std_streams.h"

namespace dara::platform {

// The open log file; stays open for the life of the process. Null when both streams were there.
std::FILE* _log = nullptr;

namespace {

bool absent(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

}  // namespace

void redirect_missing_streams(const std::filesystem::path& log_path) {
  const bool out_missing = absent(STD_OUTPUT_HANDLE);
  const bool err_missing = absent(STD_ERROR_HANDLE);
  if (!out_missing && !err_missing) return;
  // The temporary folder is the user's own on Windows.
  _log = _wfopen(log_path.c_str(), L"a");
  if (_log == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot open the log file");
  const int fd = _fileno(_log);
  if (out_missing) {
    _dup2(fd, _fileno(stdout));
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  if (err_missing) {
    _dup2(fd, _fileno(stderr));
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  }
}

std::filesystem::path default_log_path() {
  return std::filesystem::temp_directory_path() / LOG_FILE_NAME;
}

}  // namespace dara::platform
