// Gives a process started without a console somewhere to write: a log file in the system's
// temporary folder takes the place of a missing standard output or standard error.
// One file per OS: std_streams_posix.cpp, std_streams_win.cpp.
#pragma once

#include <filesystem>

namespace dara::platform {

inline constexpr const char* LOG_FILE_NAME = "cubelathe-dara.log";

// When standard output or standard error is absent, opens `log_path` for appending (refusing
// a symbolic link or a file another user owns), line-buffered, and installs it in place of
// each missing stream. Does nothing when both are present. Throws when the log cannot be
// opened.
void redirect_missing_streams(const std::filesystem::path& log_path);

// The log file's default location: the system temporary folder.
std::filesystem::path default_log_path();

}  // namespace dara::platform
