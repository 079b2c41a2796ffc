// The HTTP layer at the common desktop limit of open files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <vector>

#include "small_server.h"
#include "test_support.h"

namespace dara::http {
namespace {

using namespace std::chrono_literals;

class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Connections that never send a head cannot keep the page out: the oldest waiting one gives
// way to a new connection. Client and server share this process's 1024 descriptors here.
TEST(HttpLimits, IdleConnectionsCannotKeepTheServiceFromAnswering) {
  ScopedOpenFileLimit limit(1024);
  Limits limits = test::SmallServer::small_limits();
  limits.head_timeout = 30s;
  test::SmallServer server(limits);
  std::vector<std::unique_ptr<dara::test::Connection>> idle;
  for (int i = 0; i < 700; ++i) {
    idle.push_back(std::make_unique<dara::test::Connection>(server.port()));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string answer =
      dara::test::raw_http(server.port(), "GET / HTTP/1.1\r\n" + server.host() + "\r\n", 2000);
  EXPECT_EQ(dara::test::raw_status(answer), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace dara::http
