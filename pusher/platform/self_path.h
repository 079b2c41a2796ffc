// The running executable's own path. One file per OS: self_path_linux.cpp, self_path_mac.cpp,
// self_path_win.cpp.
#pragma once

#include <filesystem>

namespace dara::platform {

// Absolute path of the running executable.
std::filesystem::path executable_path();

}  // namespace dara::platform
