// Host rules for starting programs that need no host: search-path look-up and Windows
// command-line quoting, so that each host kind's rules can be checked on any host.
#include <algorithm>
#include <array>
#include <system_error>

#include "ascii.h"
#include "child_process.h"
#include "utf8_path.h"

namespace dara::proc {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> WINDOWS_SUFFIXES = {".com", ".exe", ".bat", ".cmd"};

bool is_candidate(const fs::path& file, bool windows_rules) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  if (windows_rules) return true;
  constexpr fs::perms any_exec =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & any_exec) != fs::perms::none;
}

// The file names `name` may have on disk.
std::vector<std::string> file_names(std::string_view name, bool windows_rules) {
  const bool has_suffix =
      std::any_of(WINDOWS_SUFFIXES.begin(), WINDOWS_SUFFIXES.end(),
                  [&](std::string_view s) { return ascii::iends_with(name, s); });
  if (!windows_rules || has_suffix) return {std::string(name)};
  std::vector<std::string> names;
  for (std::string_view suffix : WINDOWS_SUFFIXES)
    names.push_back(std::string(name) + std::string(suffix));
  return names;
}

std::string_view unquoted(std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
    return entry.substr(1, entry.size() - 2);
  return entry;
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_list,
                                                  bool windows_rules) {
  if (path_list.empty()) return std::nullopt;  // an empty PATH names no folder, not the current one
  const char separator = windows_rules ? ';' : ':';
  const std::vector<std::string> names = file_names(name, windows_rules);
  std::size_t start = 0;
  while (start <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(separator, start), path_list.size());
    std::string_view entry = path_list.substr(start, end - start);
    start = end + 1;
    if (windows_rules) entry = unquoted(entry);
    if (entry.empty()) {
      if (windows_rules) continue;
      entry = ".";
    }
    const fs::path folder = path_from_utf8(entry);
    for (const std::string& file_name : names) {
      fs::path candidate = folder / path_from_utf8(file_name);
      if (is_candidate(candidate, windows_rules)) return candidate;
    }
  }
  return std::nullopt;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Inside quotes, backslashes are literal unless a double quote follows them: then each
    // one must be doubled, and the quote itself escaped (or, at the end, left closing).
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace dara::proc
