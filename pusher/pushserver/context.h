// Values the program fixes once at start-up, in main, and hands to every unit that needs them.
#pragma once

#include <cstddef>
#include <filesystem>

#include "host.h"

namespace dara {

// Largest request body the service accepts: 300 MiB.
inline constexpr std::size_t MAX_CONTENT_LENGTH = 314572800;

inline constexpr const char* LOOPBACK = "127.0.0.1";
inline constexpr int PREFERRED_PORT = 8766;

// Read-only after start-up; request threads share it without locks.
struct Context {
  // Resource base directory: holds static/ and bin/ (and, when installed, appicon/).
  std::filesystem::path BASE;
  // The application icon; may name a missing file.
  std::filesystem::path ICON_PNG;
};

// Where resources lie for a program whose executable is `exe`:
//   1. the executable's own folder when it holds static/ (a relocated bundle),
//   2. <exe dir>/../share/cubelathe-dara when that holds static/ (an installed package),
//   3. otherwise `source_base`, the source tree's pusher/ folder fixed at build time.
std::filesystem::path resolve_base(const std::filesystem::path& exe,
                                   const std::filesystem::path& source_base);

// ICON_PNG for a base folder: base/appicon/icon_512.png when it exists, else the same file
// under base/.. (the ".." kept in the path, not tested).
std::filesystem::path icon_path(const std::filesystem::path& base);

// A context for `base`, with the icon found by icon_path.
Context context_for(const std::filesystem::path& base);

// The context of this process: resolve_base() on the running executable.
Context startup_context();

}  // namespace dara
