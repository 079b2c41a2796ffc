// Map intake: unpacks an uploaded map archive and finds the map folder and its name.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace dara::intake {

// The one failure of map intake; `code` is "bad_zip" or "no_info".
class MapError : public std::runtime_error {
 public:
  explicit MapError(std::string code) : std::runtime_error(code), code(std::move(code)) {}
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
ExtractedMap extract_map(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                         std::string_view fallback_name = {});

// True when `d` directly holds a regular file named "info.dat" after ASCII lower-casing.
bool has_info(const std::filesystem::path& d);

// A name that can stand as one folder-name component on the headset. Never empty.
std::string clean_name(std::string_view name);

// --- pure rules, host kind as a parameter ---

// The path components under `dest` at which a member named `member_name` (UTF-8) lands.
// Empty when no component is left (such a member is skipped).
std::vector<std::string> member_components(std::string_view member_name, HostKind host);

// Last path component ("/" always separates; on Windows also "\" and a drive prefix).
std::string_view last_component(std::string_view path, HostKind host);

// `name` without its last extension, by the full-stop rule.
std::string_view without_last_extension(std::string_view name);

}  // namespace dara::intake
