/*
 * Runs refusal_status directly, with no server or socket, over a table of requests. Each row
 * becomes one call with the port fixed at 4242, and the returned number is compared with the one
 * in the row. In the table 0 lets the request go on, 403 refuses its Host or Origin, and 405
 * refuses its method on a known route.
 */
#include "request_guard.h"

#include <gtest/gtest.h>

namespace dara {
namespace {

struct GuardCase {
  const char* method;
  const char* path;
  const char* host;
  // The text "null" is another case than nullptr: the header is present with that value, and the
  // row expects 403.
  const char* origin;  // nullptr: no Origin header
  int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GuardCase.
void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.method << " " << c.path << " Host: " << c.host;
}

class RequestGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(RequestGuard, DecidesByHostOriginAndMethod) {
  const GuardCase& c = GetParam();
  std::optional<std::string_view> origin;
  // A null pointer must not reach std::string_view, which would read it up to a terminator; an
  // empty optional stands for the missing header.
  if (c.origin) origin = c.origin;
  EXPECT_EQ(refusal_status(c.method, c.path, c.host, origin, 4242), c.expected)
      << c.method << " " << c.path << " Host: " << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestGuard,
    testing::Values(GuardCase{"GET", "/", "127.0.0.1:4242", nullptr, 0},
                    GuardCase{"GET", "/", "localhost:4242", nullptr, 0},
                    GuardCase{"HEAD", "/static/app.css", "127.0.0.1:4242", nullptr, 0},
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", "http://127.0.0.1:4242", 0},
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", "http://localhost:4242", 0},
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", nullptr, 0},
                    // A rebinding page reaches us under its own name.
                    GuardCase{"GET", "/api/quest/status", "evil.example:4242", nullptr, 403},
                    GuardCase{"GET", "/", "127.0.0.1:4243", nullptr, 403},
                    GuardCase{"GET", "/", "127.0.0.1", nullptr, 403},
                    GuardCase{"GET", "/", "", nullptr, 403},
                    // Another site's page posting into the service.
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", "http://evil.example", 403},
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", "null", 403},
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", "https://127.0.0.1:4242", 403},
                    GuardCase{"POST", "/api/dara", "127.0.0.1:4242", "http://127.0.0.1:4242.evil",
                              403},
                    // Known routes asked with another method.
                    GuardCase{"POST", "/api/quest/status", "127.0.0.1:4242", nullptr, 405},
                    GuardCase{"GET", "/api/dara", "127.0.0.1:4242", nullptr, 405},
                    GuardCase{"DELETE", "/", "127.0.0.1:4242", nullptr, 405},
                    GuardCase{"PUT", "/static/index.html", "127.0.0.1:4242", nullptr, 405},
                    // Unknown paths are left to the library's 404.
                    GuardCase{"POST", "/nowhere", "127.0.0.1:4242", nullptr, 0}));

}  // namespace
}  // namespace dara
