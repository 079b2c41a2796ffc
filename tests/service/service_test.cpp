// The service end to end in-process: real server on a free port, real HTTP client, fake adb.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service.h"
#include "test_support.h"

namespace dara {
namespace {

using nlohmann::json;
using test::FakeBase;
using test::ScopedEnv;
using test::TestServer;

class Service : public testing::Test {
 protected:
  FakeBase fake;
  TestServer server{fake.context()};
  httplib::Client client{server.url()};

  json status() {
    auto res = client.Get("/api/quest/status");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return json::parse(res->body);
  }
};

TEST_F(Service, ServesThePageAndStaticFiles) {
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("test page"), std::string::npos);

  auto same = client.Get("/static/index.html");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, page->body);

  auto css = client.Get("/static/css/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");
}

TEST_F(Service, AnswersNotFoundOutsideTheStaticFolder) {
  test::write_file(fake.base() / "secret.txt", "secret");
  for (const char* path :
       {"/index.html", "/static/", "/static/missing.js", "/static/../secret.txt",
        "/static/%2e%2e/secret.txt", "/static/css/../../secret.txt", "/nowhere"}) {
    const std::string answer = test::raw_http(
        server.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::raw_status(answer), 404) << path;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
  }
}

TEST_F(Service, MissingPageIsNotFoundWhileTheApiAnswers) {
  std::filesystem::remove(fake.base() / "static" / "index.html");
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(status()["state"], "no_mods");
}

TEST_F(Service, WrongMethodOnARouteIsMethodNotAllowed) {
  auto post = client.Post("/api/quest/status", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto get = client.Get("/api/dara");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(Service, RefusesForeignHostsAndOrigins) {
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(test::raw_status(test::raw_http(
                server.port(), "GET /api/quest/status HTTP/1.1\r\nHost: rebound.example:" + port +
                                   "\r\nConnection: close\r\n\r\n")),
            403);
  EXPECT_EQ(test::raw_status(test::raw_http(
                server.port(), "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n"
                                   "Connection: close\r\n\r\n")),
            403);
  EXPECT_EQ(
      test::raw_status(test::raw_http(server.port(), "GET / HTTP/1.1\r\nHost: localhost:" + port +
                                                         "\r\nConnection: close\r\n\r\n")),
      200);
  // The page's own uploads carry its origin.
  auto own = client.Post("/api/dara", {{"Origin", server.url()}}, "", "text/plain");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 400);
  EXPECT_EQ(json::parse(own->body)["error_code"], "not_zip");
}

TEST_F(Service, ARefusedBodyIsNeverTakenForAnotherRequest) {
  // A foreign page's POST is refused before its body is read; that body must not then be
  // served as a request of its own, which would carry no Origin.
  const std::string port = std::to_string(server.port());
  const std::string smuggled =
      "GET /api/quest/status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  const std::string head = "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
                           "Content-Length: " +
                           std::to_string(smuggled.size() + 2) + "\r\n\r\n";
  const int fd = test::connect_loopback(server.port());
  const std::string first = head + smuggled;
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::send(fd, "\r\n", 2, MSG_NOSIGNAL);  // the rest of the body arrives later
  const std::string answer = test::read_until_quiet(fd, 1000);
  ::close(fd);
  EXPECT_EQ(test::raw_status(answer), 403);
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

struct StatusCase {
  const char* label;
  const char* devices;  // nullptr: the fake's default listing of one ready device
  const char* model;
  std::vector<int> quest_folders;
  json expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.label;
}

class StatusEndpoint : public Service, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusEndpoint, ReportsTheHeadset) {
  const StatusCase& c = GetParam();
  std::optional<ScopedEnv> devices;
  if (c.devices) devices.emplace("FAKE_ADB_DEVICES", c.devices);
  ScopedEnv model("FAKE_ADB_MODEL", c.model);
  for (int folder : c.quest_folders) fake.make_quest_folder(folder);
  EXPECT_EQ(status(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, StatusEndpoint,
    testing::Values(
        StatusCase{"ready", nullptr, "Quest 3", {0}, {{"state", "ok"}, {"model", "Quest 3"}}},
        StatusCase{
            "only_second_folder", nullptr, "Quest 2", {1}, {{"state", "ok"}, {"model", "Quest 2"}}},
        StatusCase{
            "no_mod_folder", nullptr, "Quest 3", {}, {{"state", "no_mods"}, {"model", "Quest 3"}}},
        StatusCase{"model_padded",
                   nullptr,
                   "  Quest Pro \n",
                   {0},
                   {{"state", "ok"}, {"model", "Quest Pro"}}},
        StatusCase{"model_empty", nullptr, "", {}, {{"state", "no_mods"}, {"model", ""}}},
        StatusCase{
            "no_device", "List of devices attached\n\n", "Quest 3", {0}, {{"state", "none"}}},
        StatusCase{"unauthorized",
                   "List of devices attached\nX\tunauthorized\n",
                   "Quest 3",
                   {0},
                   {{"state", "unauthorized"}}},
        StatusCase{"offline",
                   "List of devices attached\nX\toffline\n",
                   "Quest 3",
                   {0},
                   {{"state", "offline"}}}),
    [](const testing::TestParamInfo<StatusCase>& param) { return std::string(param.param.label); });

TEST(StatusWithoutTool, IsNoAdbAndRunsNothing) {
  FakeBase fake(/*with_adb=*/false);
  ScopedEnv path("PATH", (fake.base() / "empty").string());
  TestServer server{fake.context()};
  httplib::Client client(server.url());
  auto res = client.Get("/api/quest/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"state", "no_adb"}}));
}

TEST_F(Service, FailedModelQueryIsAPlainServerErrorAndServiceGoesOn) {
  {
    // Output that is not text makes the run fail.
    ScopedEnv model("FAKE_ADB_MODEL", "\xff\xfe");
    auto res = client.Get("/api/quest/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body.find("UTF"), std::string::npos) << "no internals in the answer";
  }
  EXPECT_EQ(status()["state"], "no_mods");
}

TEST_F(Service, StatusIsAnsweredWhileManyRequestsAreStillUnderWay) {
  // More stalled uploads than any fixed pool here has threads.
  std::vector<int> stalled;
  const std::string head =
      "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 100000\r\n\r\n--b\r\n";
  for (int i = 0; i < 24; ++i) {
    const int fd = test::connect_loopback(server.port());
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  client.set_read_timeout(std::chrono::seconds(3));
  EXPECT_EQ(status()["state"], "no_mods");
  for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace dara

namespace dara {
namespace {

TEST(RunApp, RefusesAPortAnotherServiceHolds) {
  test::FakeBase fake;
  test::TestServer running{fake.context()};
  auto second = make_app(fake.context());
  EXPECT_THROW(bind_app(*second, LOOPBACK, running.port()), std::runtime_error);
}

}  // namespace
}  // namespace dara
