/*
 * Reads the kernel's /proc/self/exe link, which names the running program's file.
 */
#include <filesystem>

#include "self_path.h"

namespace dara::platform {

std::filesystem::path executable_path() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace dara::platform
