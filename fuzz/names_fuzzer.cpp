// Checks the pure name rules on any bytes, for both host kinds: the first input byte picks
// the host, the rest is the name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "map_intake.h"

using namespace dara::intake;

namespace {

// Runs the name functions on arbitrary bytes and aborts at the first broken property, which the
// fuzzer records as a crash with its input. Path splitting is checked under the chosen host's
// rules, while clean_name has one set of rules for both hosts. No state carries over between
// inputs.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "names fuzzer: %s\n", what);
    std::abort();
  }
}

bool is_separator(char c, HostKind host) {
  return c == '/' || (host == HostKind::windows && c == '\\');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The host byte must exist. A single byte is enough and tests the empty name.
  if (size == 0) return 0;
  const HostKind host = (data[0] & 1) != 0 ? HostKind::windows : HostKind::posix;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const std::string& component : member_components(name, host)) {
    check(!component.empty() && component != "." && component != "..", "empty or dot component");
    for (char c : component) check(!is_separator(c, host), "separator in component");
    if (host == HostKind::windows) {
      check(component.find_first_of(":<>|\"?*") == std::string::npos, "reserved character");
      // back() needs a non-empty component, which the first check in this loop has ensured.
      check(component.back() != '.' && component.back() != ' ', "trailing full stop or space");
    }
  }

  const std::string_view last = last_component(name, host);
  check(name.ends_with(last), "last component is not a suffix");
  for (char c : last) check(!is_separator(c, host), "separator in last component");
  check(name.starts_with(without_last_extension(name)), "extension removal is not a prefix");

  const std::string cleaned = clean_name(name);
  check(!cleaned.empty(), "empty clean name");
  check(cleaned.find_first_of("\\/:*?\"<>|$`") == std::string::npos, "removed character kept");
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without the cast.
  for (char c : cleaned) check(static_cast<unsigned char>(c) >= 0x20, "control character kept");
  check(cleaned.front() != ' ' && cleaned.front() != '.', "leading space or full stop");
  check(cleaned.back() != ' ' && cleaned.back() != '.', "trailing space or full stop");
  // A cleaned name must survive another cleaning unchanged; extract_fuzzer.cpp uses this same
  // property to recognise a clean name.
  check(clean_name(cleaned) == cleaned, "cleaning twice changes the name");
  return 0;
}
