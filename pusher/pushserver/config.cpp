/*
 * Finds the resource folder by testing for a static/ subfolder beside the executable, then in the
 * share folder one level up, and falls back to the source tree untested; a failed test counts as
 * absent.
 */
#include "config.h"

#include <system_error>

namespace dara {

std::filesystem::path BASE;

std::filesystem::path resolve_base(const std::filesystem::path& exe,
                                   const std::filesystem::path& source_base) {
  namespace fs = std::filesystem;
  const fs::path exe_dir = fs::absolute(exe).parent_path();
  std::error_code ec;
  if (fs::is_directory(exe_dir / "static", ec)) return exe_dir;
  const fs::path share = (exe_dir.parent_path() / "share" / "cubelathe-dara").lexically_normal();
  if (fs::is_directory(share / "static", ec)) return share;
  return fs::absolute(source_base);
}

std::filesystem::path default_base() {
  return resolve_base(executable_path(), DARA_SOURCE_BASE);
}

}  // namespace dara
