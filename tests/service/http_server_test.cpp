// The HTTP layer's own limits, on a server with small limits so that each case is quick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "small_server.h"
#include "test_support.h"

namespace dara::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BODY_LIMIT;
using test::SmallServer;
namespace test = dara::test;

// Each chunk is its size in hex, CRLF, the data and CRLF; a chunk of size zero and an empty line
// end the body. With 64 << 10 bytes a chunk, the size line reads "10000".
std::string chunked(std::size_t chunks, std::size_t chunk_bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk_bytes);
  std::string body;
  for (std::size_t i = 0; i < chunks; ++i) body += size + std::string(chunk_bytes, 'x') + "\r\n";
  return body + "0\r\n\r\n";
}

TEST(HttpLimits, EveryBodyFormIsCountedAgainstTheLimit) {
  SmallServer server;
  const std::string post = "POST /upload HTTP/1.1\r\n" + server.host();
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  // The chunked bodies hold 16 * 65536 = 1048576 and 20 * 65536 = 1310720 bytes, so BODY_LIMIT
  // must be at least the first and below the second for these statuses to hold.
  const Case cases[] = {
      {"chunked, within the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(16, 64 << 10), 200},
      {"chunked, past the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(20, 64 << 10), 413},
      {"a length past the limit, refused from the head",
       post + "Content-Length: " + std::to_string(BODY_LIMIT + 1) + "\r\n\r\n", 413},
      {"no length and no chunks: no body", post + "\r\n", 200},
  };
  for (const Case& c : cases) {
    const std::string answer = test::raw_http(server.port(), c.request, 10000);
    EXPECT_EQ(test::raw_status(answer), c.status) << c.label;
    EXPECT_LE(server.read_bytes.load(), BODY_LIMIT) << c.label;
  }
}

TEST(HttpLimits, OversizedHeadsGet431AndTheConnectionEnds) {
  SmallServer server;
  std::string many_fields;
  for (int i = 0; i < 101; ++i) many_fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  // One field of more than 65 KiB, so here the size alone must bring the 431, not the number of
  // fields.
  const std::string long_field = "X-Long: " + std::string(65 << 10, 'a') + "\r\n";
  for (const std::string& extra : {many_fields, long_field}) {
    test::Connection connection(server.port());
    connection.send("GET / HTTP/1.1\r\n" + server.host() + extra + "\r\n");
    const std::string answer = connection.read_until_quiet(2000);
    EXPECT_EQ(test::raw_status(answer), 431) << answer.substr(0, 80);
  }
  // A hundred fields are allowed.
  std::string fields;
  // These 99 and the field from host() make the hundred.
  for (int i = 0; i < 99; ++i) fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(test::raw_status(test::raw_http(
                server.port(), "GET / HTTP/1.1\r\n" + server.host() + fields + "\r\n")),
            200);
}

TEST(HttpLimits, AHeadThatNeverComesIsDropped) {
  SmallServer server;
  test::Connection silent(server.port());
  silent.send("GET / HTTP/1.1\r\n");  // and nothing more
  const auto start = Clock::now();
  EXPECT_EQ(silent.read_until_quiet(3000), "");  // closed without an answer
  // An empty answer could also come from a connection left open and quiet. Ending before the 3000
  // ms given to the read is what shows that it was closed.
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(HttpLimits, PastTheCapRequestsGet503AndOthersGoOn) {
  SmallServer server;
  std::vector<std::unique_ptr<test::Connection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<test::Connection>(server.port()));
    held.back()->send("GET /hold HTTP/1.1\r\n" + server.host() + "\r\n");
  }
  const auto deadline = Clock::now() + 5s;
  while (server.holding < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Both places must be taken before the next request goes out, or that request could get one of
  // them and be answered with 200.
  ASSERT_EQ(server.holding.load(), 2);
  const auto start = Clock::now();
  EXPECT_EQ(test::raw_status(
                test::raw_http(server.port(), "GET / HTTP/1.1\r\n" + server.host() + "\r\n")),
            503);
  // The refusal must come at once, not after waiting for a place that only release() below frees.
  EXPECT_LT(Clock::now() - start, 1s);
  server.release();
  for (auto& connection : held)
    EXPECT_EQ(test::raw_status(connection->read_until_quiet(2000)), 200);
  EXPECT_EQ(test::raw_status(
                test::raw_http(server.port(), "GET / HTTP/1.1\r\n" + server.host() + "\r\n")),
            200);
}

// curl, among others, sends a large body only once told to go on.
TEST(HttpLimits, AClientThatWaitsToSendItsBodyIsToldToGoOn) {
  Limits limits = SmallServer::small_limits();
  // Far above the 300 ms of silence before the body is sent, so that the pause cannot end the
  // request.
  limits.read_timeout = 10s;
  SmallServer server(limits);
  test::Connection connection(server.port());
  connection.send("POST /upload HTTP/1.1\r\n" + server.host() +
                  "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer must stand alone: a final status before the body has been sent would show
  // up here too.
  EXPECT_EQ(connection.read_until_quiet(300), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("hello");
  const std::string answer = connection.read_until_quiet(2000);
  EXPECT_EQ(test::raw_status(answer), 200);
  // The answer's body must start with 5, the length of "hello".
  EXPECT_NE(answer.find("\r\n\r\n5"), std::string::npos) << answer;
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("/static/a%20b%2Fc", false), "/static/a b/c");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  // Built with a length, since a literal "\0" would turn into an empty string.
  EXPECT_EQ(percent_decode("%00", false), std::string(1, '\0'));
  for (const char* broken : {"%", "%2", "%zz", "a%2"}) {
    EXPECT_EQ(percent_decode(broken, false), std::nullopt) << broken;
  }
}

TEST(RequestQuery, FindsDecodedParameters) {
  Request req;
  // "Q%202+x" reads as Q, %20 for a space, 2, + for a space, and x. A parameter without "=" gives
  // an empty string, which differs from the nullopt of an absent one.
  req.query = "a=1&serial=Q%202+x&empty";
  EXPECT_EQ(req.query_param("serial"), "Q 2 x");
  EXPECT_EQ(req.query_param("empty"), "");
  EXPECT_EQ(req.query_param("missing"), std::nullopt);
}

}  // namespace
}  // namespace dara::http
