/*
 * Maps a request path to a file in two stages. The text is checked step by step before the disk is
 * touched, then root and file are resolved through their links and compared, and a path must pass
 * both stages. The content type is a separate lookup by file name.
 */
#include "static_files.h"

#include <algorithm>
#include <system_error>

#include "ascii.h"
#include "utf8_path.h"

namespace dara {

namespace fs = std::filesystem;

namespace {

// The file types the page is made of; anything else is served as plain bytes.
struct ContentType {
  std::string_view extension;
  std::string_view type;
};
constexpr ContentType CONTENT_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"},
};

bool steps_are_plain(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return false;
  while (true) {
    // For "css//app.css" the steps are "css" and then an empty one, which is refused; a trailing
    // slash fails the same way.
    const std::size_t slash = relative.find('/');
    const std::string_view step = relative.substr(0, slash);
    if (step.empty() || step == "." || step == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // The comparison goes by whole path components, so "/a/static2/x" does not count as inside
  // "/a/static".
  const auto [outer_end, inner_at] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

}  // namespace

std::optional<fs::path> static_file(const fs::path& root, std::string_view relative) {
  if (!steps_are_plain(relative)) return std::nullopt;
  std::error_code error;
  // The root is resolved too, because it may itself lie behind a link and would then never match a
  // resolved file.
  const fs::path real_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  const fs::path real_file = fs::canonical(root / path_from_utf8(relative), error);
  if (error || !lies_inside(real_file, real_root) || !fs::is_regular_file(real_file, error)) {
    return std::nullopt;
  }
  return real_file;
}

std::string_view content_type_for(std::string_view file_name) {
  for (const ContentType& known : CONTENT_TYPES) {
    if (ascii::iends_with(file_name, known.extension)) return known.type;
  }
  return "application/octet-stream";
}

}  // namespace dara
