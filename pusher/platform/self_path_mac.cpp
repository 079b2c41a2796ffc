/*
 * Gets the path from dyld, then resolves links and relative parts.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "self_path.h"

namespace dara::platform {

std::filesystem::path executable_path() {
  std::uint32_t size = 0;
  // With no room given, this just stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  _NSGetExecutablePath(buf.data(), &size);
  return std::filesystem::canonical(buf.data());
}

}  // namespace dara::platform
