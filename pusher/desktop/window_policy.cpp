/*
 * Sorts navigations by comparing origins. web_origin reduces an address to one normal form, so
 * that different spellings of the same origin compare equal as plain strings, and judge_navigation
 * compares the target's form with the app's. No state is kept between calls.
 */
#include "window_policy.h"

#include <algorithm>
#include <string_view>

#include "ascii.h"

namespace dara::desktop {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ascii::is_digit);
}

}  // namespace

std::optional<std::string> web_origin(const std::string& uri) {
  std::string_view rest(uri);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii::to_lower(rest.substr(0, colon));
  // A blob: address belongs to the origin of the page that made it.
  if (scheme == "blob") return web_origin(std::string(rest.substr(colon + 1)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // The port follows the last colon, unless that colon sits inside an IPv6 literal.
  if (const auto port_colon = authority.rfind(':');
      port_colon != std::string_view::npos &&
      authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) {
    port = scheme == "http" ? "80" : "443";
  } else if (!all_digits(port)) {
    return std::nullopt;
  } else {
    // Drops leading zeros but keeps the last digit: "0080" becomes "80", and "000" becomes "0"
    // because the minimum stops at size - 1.
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));
  }
  return scheme + "://" + ascii::to_lower(host) + ":" + std::string(port);
}

Navigation judge_navigation(const std::string& app_url, const std::string& target,
                            bool new_window) {
  const auto origin = web_origin(target);
  // A request for a new window is never shown in the app, even for the app's own origin.
  if (new_window) return origin ? Navigation::browser : Navigation::ignore;
  // If app_url has no origin, the empty optional equals no string, so nothing matches here.
  if (origin && *origin == web_origin(app_url)) return Navigation::show;
  // Empty frames that pages create for themselves.
  const std::string lowered = ascii::to_lower(target);
  if (lowered == "about:blank" || lowered == "about:srcdoc") return Navigation::show;
  return origin ? Navigation::browser : Navigation::ignore;
}

}  // namespace dara::desktop
