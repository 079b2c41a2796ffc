/*
 * Resolves the running program's own path through Linux's /proc/self/exe link, throwing when the
 * link cannot be read.
 */
#include <filesystem>

#include "config.h"

namespace dara {

std::filesystem::path executable_path() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace dara
