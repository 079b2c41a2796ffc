/*
 * Builds the start-up context in one pass: the executable's path gives the base folder, and the
 * base gives the icon path.
 */
#include "context.h"

#include <system_error>

#include "self_path.h"

namespace dara {

namespace fs = std::filesystem;

fs::path resolve_base(const fs::path& exe, const fs::path& source_base) {
  const fs::path exe_dir = fs::absolute(exe).parent_path();
  std::error_code ec;
  if (fs::is_directory(exe_dir / "static", ec)) return exe_dir;
  // For /usr/bin/x, exe_dir is /usr/bin, so this gives /usr/share/cubelathe-dara.
  const fs::path share = (exe_dir.parent_path() / "share" / "cubelathe-dara").lexically_normal();
  if (fs::is_directory(share / "static", ec)) return share;
  // Returned without a test, so static/ may be missing there.
  return fs::absolute(source_base);
}

fs::path icon_path(const fs::path& base) {
  const auto beside = base / "appicon" / "icon_512.png";
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  return base / ".." / "appicon" / "icon_512.png";
}

Context context_for(const fs::path& base) {
  return Context{base, icon_path(base)};
}

Context startup_context() {
  return context_for(resolve_base(platform::executable_path(), DARA_SOURCE_BASE));
}

}  // namespace dara
