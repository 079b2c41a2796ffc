// Map intake: unpacks an uploaded map archive and finds the map folder and its name.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace dara::intake {

// The one failure of map intake; `code` is "bad_zip" or "no_info".
class MapError : public std::runtime_error {
 public:
  explicit MapError(const std::string& error_code)
      : std::runtime_error(error_code), code(error_code) {}
  std::string code;
};

enum class HostKind { posix, windows };

inline constexpr HostKind HOST = IS_WIN ? HostKind::windows : HostKind::posix;

struct ExtractedMap {
  std::filesystem::path folder;  // `dest` itself (root layout) or one folder inside it
  std::string name;              // cleaned, never empty
};

// Unpacks `zip_path` into `dest` (created as needed) and recognises the layout.
// `fallback_name` names a root-layout map; empty means "use zip_path".
// Throws MapError("bad_zip") when the archive cannot be unpacked, MapError("no_info") when
// neither layout holds an info file. Members written before a failure stay in `dest`.
ExtractedMap extract_map(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                         std::string_view fallback_name = {});

// True when `d` directly holds a regular file named "info.dat" after ASCII lower-casing.
bool has_info(const std::filesystem::path& d);

// A name that can stand as one folder-name component on the headset. Never empty.
std::string clean_name(std::string_view name);

// --- pure rules, host kind as a parameter ---

// The path components under `dest` at which a member named `member_name` (UTF-8) lands.
// Empty when no component is left.
std::vector<std::string> member_components(std::string_view member_name, HostKind host);

// Last path component ("/" always separates; on Windows also "\" and a drive prefix).
std::string_view last_component(std::string_view path, HostKind host);

// `name` without its last extension, by the full-stop rule.
std::string_view without_last_extension(std::string_view name);

// The cleaned name of a root-layout map whose archive was called `source` (a file name or path).
std::string root_map_name(std::string_view source, HostKind host);

}  // namespace dara::intake
