#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "temp_folder.h"

namespace dara::platform {

std::filesystem::path make_private_temp_folder(const std::string& prefix) {
  const std::string pattern =
      (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp creates the folder with mode 0700.
  if (mkdtemp(name.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  return std::filesystem::path(name.data());
}

}  // namespace dara::platform
