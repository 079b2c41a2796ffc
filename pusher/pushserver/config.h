// Values the service fixes once at start-up and only reads afterwards.
#pragma once

#include <cstddef>
#include <filesystem>

namespace dara {

// True on Windows hosts; decides the tool's file name and the child creation flags.
inline constexpr bool IS_WIN = DARA_HOST_IS_WINDOWS;

// Largest request body the service accepts: 300 MiB.
inline constexpr std::size_t MAX_CONTENT_LENGTH = 314572800;

inline constexpr const char* LOOPBACK = "127.0.0.1";
inline constexpr int PREFERRED_PORT = 8766;

// Resource base directory: holds static/ and bin/ (and, when installed, appicon/).
// Written once by the start-up code before any request is served.
extern std::filesystem::path BASE;

// Where resources lie for a program whose executable is `exe`:
//   1. the executable's own folder when it holds static/ (a relocated bundle),
//   2. <exe dir>/../share/cubelathe-dara when that holds static/ (an installed package),
//   3. otherwise `source_base`, the source tree's pusher/ folder fixed at build time.
std::filesystem::path resolve_base(const std::filesystem::path& exe,
                                   const std::filesystem::path& source_base);

// Absolute path of the running executable.
std::filesystem::path executable_path();

// BASE for this process: resolve_base() on the running executable.
std::filesystem::path default_base();

}  // namespace dara
