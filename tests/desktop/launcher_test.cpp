/*
 * Checks how the launcher picks a port, waits for its page to answer, and finds its icon and
 * resource folder. The first two use real loopback sockets: LoopbackListener occupies or probes a
 * port, and CountingServer answers from its own thread while counting requests. The path tests
 * build folder trees in a TempDir and add candidates from the lowest priority to the highest, so
 * each step shows which folder wins.
 */
#include "launcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace dara::desktop {
namespace {

using namespace std::chrono_literals;
using test::LoopbackListener;

TEST(PickPort, PrefersTheFixedPortAndFallsBackToAFreeOne) {
  // This temporary listener is gone once the condition is evaluated, so the port is free again for
  // pick_port().
  if (!LoopbackListener(PREFERRED_PORT).listening()) {
    GTEST_SKIP() << "port 8766 is taken by another program";
  }
  EXPECT_EQ(pick_port(), PREFERRED_PORT);

  // Stays alive to the end of the test, so pick_port() has to fall back.
  const LoopbackListener holder(PREFERRED_PORT);
  ASSERT_TRUE(holder.listening());
  const int other = pick_port();
  EXPECT_NE(other, PREFERRED_PORT);
  EXPECT_GT(other, 0);
  EXPECT_TRUE(LoopbackListener(other).listening()) << "the picked port is free";
}

// A server that counts the requests it sees and answers `status`.
class CountingServer {
 public:
  explicit CountingServer(int status) {
    server_.Get("/", [this, status](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content("page", "text/html");
    });
    // Binding before the thread starts means port_ is set by the time url() can be called.
    port_ = server_.bind_to_any_port(LOOPBACK);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // stop() only stops a running one
  }
  ~CountingServer() {
    // Makes listen_after_bind() return; without it join() would block forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(WaitUp, ReturnsAtTheFirstAnswer) {
  CountingServer server(200);
  EXPECT_TRUE(wait_up(server.url(), 5s));
  EXPECT_EQ(server.requests, 1);
}

TEST(WaitUp, ErrorStatusesCountAsFailuresForTheWholeBudget) {
  CountingServer server(404);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_up(server.url(), 700ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  // Several requests show that an error answer leads to another try, not to an early end.
  EXPECT_GE(server.requests, 3);
}

TEST(WaitUp, NoBudgetMeansNoRequest) {
  CountingServer server(200);
  EXPECT_FALSE(wait_up(server.url(), 0ms));
  EXPECT_FALSE(wait_up(server.url(), -5ms));
  EXPECT_EQ(server.requests, 0);
}

TEST(WaitUp, NobodyListeningFailsAfterTheBudget) {
  // The listener closes at the end of this statement, leaving a port number nobody listens on.
  const int port = LoopbackListener(0).port();
  EXPECT_FALSE(wait_up("http://127.0.0.1:" + std::to_string(port), 500ms));
}

TEST(IconPath, PrefersTheBaseFolderThenItsParentUntested) {
  test::TempDir dir;
  const auto base = dir.path() / "pusher";
  std::filesystem::create_directories(base);
  // Neither icon exists yet, so the parent's path comes back unchecked.
  EXPECT_EQ(icon_path(base), base / ".." / "appicon" / "icon_512.png");
  test::write_file(base / "appicon" / "icon_512.png", "png");
  EXPECT_EQ(icon_path(base), base / "appicon" / "icon_512.png");
}

TEST(ResolveBase, FindsBundledThenInstalledThenSourceResources) {
  test::TempDir dir;
  const auto source = dir.path() / "src" / "pusher";
  const auto exe = dir.path() / "usr" / "bin" / "cubelathe-dara";
  std::filesystem::create_directories(exe.parent_path());
  EXPECT_EQ(resolve_base(exe, source), source);
  std::filesystem::create_directories(dir.path() / "usr" / "share" / "cubelathe-dara" / "static");
  EXPECT_EQ(resolve_base(exe, source), dir.path() / "usr" / "share" / "cubelathe-dara");
  std::filesystem::create_directories(exe.parent_path() / "static");
  EXPECT_EQ(resolve_base(exe, source), exe.parent_path());
}

}  // namespace
}  // namespace dara::desktop
