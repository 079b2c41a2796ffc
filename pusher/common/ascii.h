// ASCII-only text helpers. Protocol words, file suffixes and tool output are compared by ASCII
// rules on purpose: the C library's locale must never change what a header or a name means.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace dara::ascii {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

constexpr char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// `text` without the characters of `set` at both ends.
constexpr std::string_view trim(std::string_view text, std::string_view set = WHITESPACE) {
  const std::size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

constexpr bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace dara::ascii
