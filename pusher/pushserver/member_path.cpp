// Pure name rules of map intake: where a member lands, and what a map folder is called.
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "map_intake.h"
#include "utf8.h"

namespace dara::intake {
namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;

bool is_separator(char c, HostKind host) {
  return c == '/' || (host == HostKind::windows && c == '\\');
}

// Drops a Windows drive ("C:") or network-share ("\\server\share") prefix.
std::string_view without_windows_prefix(std::string_view path) {
  const auto sep = [](char c) { return is_separator(c, HostKind::windows); };
  if (path.size() >= 2 && ascii::is_letter(path[0]) && path[1] == ':') return path.substr(2);
  if (path.size() < 3 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return path;
  const auto find_sep = [&](std::size_t from) {
    for (std::size_t i = from; i < path.size(); ++i) {
      if (sep(path[i])) return i;
    }
    return path.size();
  };
  const std::size_t server_end = find_sep(2);
  const std::size_t share_start = server_end + 1;
  if (share_start >= path.size() || sep(path[share_start])) return path;
  return path.substr(find_sep(share_start));
}

// Characters that Windows refuses in a file name; the two separators are split on earlier.
bool is_windows_reserved(char c) {
  return c == ':' || c == '<' || c == '>' || c == '|' || c == '"' || c == '?' || c == '*';
}

// Windows form of one component: reserved characters become "_"; trailing full stops and
// spaces go, since Windows drops them itself and ".. " would otherwise turn back into "..".
std::string windows_component(std::string_view component) {
  std::string out(component);
  for (char& c : out) {
    if (is_windows_reserved(c)) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

bool is_removed_from_names(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '$':
    case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> member_components(std::string_view member_name, HostKind host) {
  std::string_view rest =
      host == HostKind::windows ? without_windows_prefix(member_name) : member_name;
  std::vector<std::string> components;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end], host)) ++end;
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty() || component == "." || component == "..") continue;
    if (host == HostKind::windows) {
      std::string cleaned = windows_component(component);
      if (!cleaned.empty()) components.push_back(std::move(cleaned));
    } else {
      components.emplace_back(component);
    }
  }
  return components;
}

std::string_view last_component(std::string_view path, HostKind host) {
  if (host == HostKind::windows) path = without_windows_prefix(path);
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1], host)) return path.substr(i);
  }
  return path;
}

std::string_view without_last_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  const std::size_t first_other = name.find_first_not_of('.');
  return first_other < dot ? name.substr(0, dot) : name;
}

std::string clean_name(std::string_view name) {
  // What is not UTF-8 becomes U+FFFD here, so that the folder on the headset has the very
  // name the answer reports.
  std::string kept;
  kept.reserve(name.size());
  for (char c : utf8::with_replacements(name)) {
    if (!is_removed_from_names(static_cast<unsigned char>(c))) kept.push_back(c);
  }
  // File systems take at most 255 bytes a name; the cut keeps whole characters.
  const std::string_view trimmed =
      ascii::trim(utf8::cut_to_bytes(ascii::trim(kept, " ."), MAX_NAME_BYTES), " .");
  return trimmed.empty() ? "CustomMap" : std::string(trimmed);
}

std::string root_map_name(std::string_view source, HostKind host) {
  return clean_name(without_last_extension(last_component(source, host)));
}

}  // namespace dara::intake
