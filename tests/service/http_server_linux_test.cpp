// The HTTP layer's move of a body into a file inside the kernel, which only Linux offers, and
// its answer when no thread can be had, which only Linux lets a test bring about.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "files.h"
#include "http_server.h"
#include "small_server.h"
#include "test_support.h"

namespace dara::http {
namespace {

// A server whose handler reads a body into a file, moving it there inside the kernel from
// the moment the layer can, and says whether it could.
class MovingServer {
 public:
  explicit MovingServer(const std::filesystem::path& file)
      : server_(
            limits(), [](const Request&, Response&) { return true; },
            [file](const Request&, BodyReader& body, Response& res) {
              platform::File out = platform::File::create_new(file);
              bool in_kernel = false;
              char piece[65536];
              for (;;) {
                if (body.reads_to_file_in_kernel()) {
                  in_kernel = true;
                  while (body.read_to_file(out, 1 << 20) > 0) {
                  }
                  break;
                }
                const std::size_t got = body.read(piece, sizeof piece);
                if (got == 0) break;
                out.write_all(piece, got);
              }
              out.close();
              res.body = in_kernel ? "kernel" : "read";
            },
            [](const Request&, const Response&) {}) {
    port_ = server_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.serve(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~MovingServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static Limits limits() {
    Limits limits;
    limits.max_body_bytes = 8 << 20;
    return limits;
  }

  Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string body_of(const std::string& answer) {
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

// A counted body goes into the file whole and in order, through the kernel; a chunked one is
// read and de-chunked as before.
TEST(HttpBodyToFile, CountedBodiesMoveInTheKernelAndChunkedOnesAreRead) {
  dara::test::TempDir tmp;
  std::mt19937 random(5);
  std::string body(3 << 20, '\0');
  for (char& c : body) c = static_cast<char>(random());
  {
    MovingServer server(tmp.path() / "counted");
    const std::string answer = dara::test::raw_http(
        server.port(), "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(dara::test::raw_status(answer), 200);
    EXPECT_EQ(body_of(answer), "kernel");
  }
  const std::string counted = dara::test::read_file(tmp.path() / "counted");
  EXPECT_EQ(counted.size(), body.size());
  EXPECT_TRUE(counted == body) << "the moved body differs from the one sent";

  const std::string chunk = body.substr(0, 100000);
  {
    MovingServer server(tmp.path() / "chunked");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    const std::string answer = dara::test::raw_http(
        server.port(),
        "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
            std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(dara::test::raw_status(answer), 200);
    EXPECT_EQ(body_of(answer), "read");
  }
  EXPECT_TRUE(dara::test::read_file(tmp.path() / "chunked") == chunk);
}

// This process's address space in bytes, from the kernel's own account.
rlim_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Serves one request while another holds the only handler thread, with the address space
// capped so that no new thread's stack fits; then the next request with the cap lifted.
int refused_without_a_thread_then_served() {
  int refused = 0;
  int served = 0;
  {
    test::SmallServer server;
    dara::test::Connection holder(server.port());
    holder.send("GET /hold HTTP/1.1\r\n" + server.host() + "\r\n");
    while (server.holding == 0) std::this_thread::yield();
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    rlimit capped = saved;
    capped.rlim_cur = address_space_in_use() + (2 << 20);  // a thread stack takes 8 MiB
    ::setrlimit(RLIMIT_AS, &capped);
    refused = dara::test::raw_status(
        dara::test::raw_http(server.port(), "GET / HTTP/1.1\r\n" + server.host() + "\r\n"));
    ::setrlimit(RLIMIT_AS, &saved);
    server.release();
    served = dara::test::raw_status(
        dara::test::raw_http(server.port(), "GET / HTTP/1.1\r\n" + server.host() + "\r\n"));
  }
  std::fprintf(stderr, "refused %d, then served %d\n", refused, served);
  return refused == 503 && served == 200 ? 0 : 1;
}

TEST(HttpLimitsDeathTest, ARequestWithoutAThreadGets503AndTheServiceGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
#endif
  // A process of its own, started afresh: the cap touches no other test, and no thread
  // stack left over by earlier tests can stand in for the new one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refused_without_a_thread_then_served()), ::testing::ExitedWithCode(0),
              "refused 503, then served 200");
}

}  // namespace
}  // namespace dara::http
