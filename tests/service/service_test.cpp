// The service end to end in-process: real server on a free port, real HTTP client, fake adb.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service.h"
#include "test_support.h"
#include "utf8_path.h"

namespace dara {
namespace {

using nlohmann::json;
using test::FakeBase;
using test::ScopedEnv;
using test::TestServer;

// The member order matters: the server is built from the context of the fake, and the client from
// the server's url. Destruction runs backwards, so the server has stopped and its thread is joined
// before the temporary folder is deleted and FAKE_ADB_ROOT is put back.
class Service : public testing::Test {
 protected:
  FakeBase fake;
  TestServer server{fake.context()};
  httplib::Client client{server.url()};

  // Appends the query as it stands, so a caller passes the question mark too, as in "?serial=Q2".
  // Without a response it returns a null JSON value, which makes the caller's comparison fail as
  // well.
  json status(const std::string& query = "") {
    auto res = client.Get("/api/quest/status" + query);
    EXPECT_TRUE(res);
    // EXPECT_TRUE only records the failure, and ASSERT_TRUE cannot be used in a function that
    // returns a value, so the missing response needs its own way out.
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
  // The content doubles as a marker: the word "secret" anywhere in an answer fails the loop below,
  // so an error page that echoed the requested path would fail too.
  test::write_file(fake.base() / "secret.txt", "secret");
  // Where the host makes no links (Wine), the two link cases below find nothing either.
  test::make_link("../secret.txt", fake.base() / "static" / "leak.txt");
  // This link leads to the base folder itself, so following /static/up/secret.txt would end at the
  // marker file.
  test::make_link(fake.base(), fake.base() / "static" / "up");
  for (const char* path :
       {"/index.html", "/static/", "/static/missing.js", "/static/../secret.txt",
        "/static/%2e%2e/secret.txt", "/static/css/../../secret.txt", "/nowhere",
        // Every step must name itself: no ".." even where the file exists, no NUL.
        "/static", "/static/css/../index.html", "/static/./index.html", "/static//index.html",
        "/static/css/app.css%00.html", "/static/index.html%00", "/%00",
        // Links that lead out of the folder are not followed.
        "/static/leak.txt", "/static/up/secret.txt", "/static/css"}) {
    // The request is put together by hand so that dots, double slashes and percent escapes reach
    // the server exactly as listed.
    const std::string answer = test::raw_http(
        server.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::raw_status(answer), 404) << path;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
  }
}

// The first Host would be accepted alone and the second refused, so 400 shows that the pair itself
// is rejected, not that one of the two was picked.
TEST_F(Service, TwoHostHeadersAreABadRequest) {
  const std::string port = std::to_string(server.port());
  const std::string answer = test::raw_http(
      server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::raw_status(answer), 400);
  EXPECT_EQ(answer.find("test page"), std::string::npos);
}

TEST_F(Service, MissingPageIsNotFoundWhileTheApiAnswers) {
  // Removed while the server is already running, so a page kept in memory since the start would
  // fail here.
  std::filesystem::remove(fake.base() / "static" / "index.html");
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  // The fixture creates no Quest folder, so "no_mods" is the normal answer for the fake's ready
  // device.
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
  // A raw request lets the test name any Host. "Connection: close" asks the server to end the
  // connection after its answer, so the read need not wait out its quiet time.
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
  // 400 with "not_zip" means that the request got past the origin check and was turned down for
  // its empty body; a refused origin would give 403.
  EXPECT_EQ(own->status, 400);
  EXPECT_EQ(json::parse(own->body)["error_code"], "not_zip");
}

TEST_F(Service, ARefusedBodyIsNeverTakenForAnotherRequest) {
  // A foreign page's POST is refused before its body is read; that body must not then be
  // served as a request of its own, which would carry no Origin.
  const std::string port = std::to_string(server.port());
  // A complete request with an accepted Host and no Origin: if the server parsed these bytes as a
  // new request, it would answer them.
  const std::string smuggled =
      "GET /api/quest/status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  // The announced length is the embedded request plus 2, and those two bytes are the line break
  // sent after the pause. The body is therefore still incomplete when the server sees the head.
  const std::string head = "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
                           "Content-Length: " +
                           std::to_string(smuggled.size() + 2) + "\r\n\r\n";
  test::Connection connection(server.port());
  connection.send(head + smuggled);
  // Gives the server time to refuse on the head alone. By the second send it may have closed the
  // connection, which Connection::send does not treat as a failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connection.send("\r\n");  // the rest of the body arrives later
  const std::string answer = connection.read_until_quiet(1000);
  EXPECT_EQ(test::raw_status(answer), 403);
  // Position 0 holds the status line of the 403, so the search starts at 1; another "HTTP/1.1"
  // would be a second answer on the same connection.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

struct StatusCase {
  // Also becomes the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* label;
  const char* devices;  // nullptr: the fake's default listing of one ready device
  const char* model;
  // Indexes into QUEST_PATHS for the folders to create on the fake headset; with none, a ready
  // device is reported as "no_mods".
  std::vector<int> quest_folders;
  json expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.label;
}

// Service already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StatusEndpoint : public Service, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusEndpoint, ReportsTheHeadset) {
  const StatusCase& c = GetParam();
  // The optional keeps the variable untouched when the row has no listing, yet lets a set one live
  // until the end of the test. Both variables have to be in place before status() sends the
  // request.
  std::optional<ScopedEnv> devices;
  if (c.devices) devices.emplace("FAKE_ADB_DEVICES", c.devices);
  ScopedEnv model("FAKE_ADB_MODEL", c.model);
  for (int folder : c.quest_folders) fake.make_quest_folder(folder);
  EXPECT_EQ(status(), c.expected);
}

// The status of the fake's one ready device, 1WMHH000000000.
json ready_answer(const char* state, const char* model) {
  // After "devices" the outer brace makes the array, the next one the device object and the third
  // its first pair. Losing a level changes the JSON that is compared.
  return {{"state", state},
          {"model", model},
          {"serial", "1WMHH000000000"},
          {"devices", {{{"serial", "1WMHH000000000"}, {"state", "ok"}, {"model", model}}}}};
}

// The rows without a usable device still set a model and a folder. Whole objects are compared, so
// a "model" or "serial" key slipping into those answers fails the test.
INSTANTIATE_TEST_SUITE_P(
    States, StatusEndpoint,
    testing::Values(
        StatusCase{"ready", nullptr, "Quest 3", {0}, ready_answer("ok", "Quest 3")},
        StatusCase{"only_second_folder", nullptr, "Quest 2", {1}, ready_answer("ok", "Quest 2")},
        StatusCase{"no_mod_folder", nullptr, "Quest 3", {}, ready_answer("no_mods", "Quest 3")},
        StatusCase{"model_padded", nullptr, "  Quest Pro \n", {0}, ready_answer("ok", "Quest Pro")},
        StatusCase{"model_empty", nullptr, "", {}, ready_answer("no_mods", "")},
        StatusCase{"no_device",
                   "List of devices attached\n\n",
                   "Quest 3",
                   {0},
                   {{"state", "none"}, {"devices", json::array()}}},
        StatusCase{"unauthorized",
                   "List of devices attached\nX\tunauthorized\n",
                   "Quest 3",
                   {0},
                   {{"state", "unauthorized"},
                    {"devices", {{{"serial", "X"}, {"state", "unauthorized"}}}}}},
        StatusCase{"offline",
                   "List of devices attached\nX\toffline\n",
                   "Quest 3",
                   {0},
                   {{"state", "offline"}, {"devices", {{{"serial", "X"}, {"state", "offline"}}}}}},
        StatusCase{"no_permission",
                   "List of devices attached\nX\tno permissions (missing udev rules? user is in "
                   "the plugdev group); see [http://developer.android.com/tools/device.html]\n",
                   "Quest 3",
                   {0},
                   {{"state", "no_permission"},
                    {"devices", {{{"serial", "X"}, {"state", "no_permission"}}}}}}),
    [](const testing::TestParamInfo<StatusCase>& param) { return std::string(param.param.label); });

TEST_F(Service, ChoosesAmongSeveralDevices) {
  fake.make_quest_folder(0);
  // One line for each serial, with a tab between the serial and its model, so that the listed
  // devices can answer differently.
  ScopedEnv models("FAKE_ADB_MODELS", "PHONE\tPixel 7\nQ1\tQuest 2\nQ2\tQuest 3\n");
  const json phone = {{"serial", "PHONE"}, {"state", "ok"}, {"model", "Pixel 7"}};
  const json q1 = {{"serial", "Q1"}, {"state", "ok"}, {"model", "Quest 2"}};
  const json q2 = {{"serial", "Q2"}, {"state", "ok"}, {"model", "Quest 3"}};
  // A device that is not ready is expected without a "model" key.
  const json phone_unauthorized = {{"serial", "PHONE"}, {"state", "unauthorized"}};
  struct Case {
    const char* label;
    const char* devices;
    std::string query;
    json expected;
  };
  // A phone beside one headset does not make the choice ambiguous, but two headsets give "several"
  // with no serial at the top. A serial in the query settles it while that device is listed; when
  // Q2 is asked for and only Q1 is attached, the answer is Q1 with state "ok", not an error.
  const Case cases[] = {
      {"a phone beside the headset",
       "List of devices attached\nPHONE\tdevice\nQ1\tdevice\n",
       "",
       {{"state", "ok"}, {"model", "Quest 2"}, {"serial", "Q1"}, {"devices", {phone, q1}}}},
      {"an unauthorized phone beside the headset",
       "List of devices attached\nPHONE\tunauthorized\nQ2\tdevice\n",
       "",
       {{"state", "ok"},
        {"model", "Quest 3"},
        {"serial", "Q2"},
        {"devices", {phone_unauthorized, q2}}}},
      {"two headsets",
       "List of devices attached\nQ1\tdevice\nQ2\tdevice\n",
       "",
       {{"state", "several"}, {"devices", {q1, q2}}}},
      {"one of two headsets chosen",
       "List of devices attached\nQ1\tdevice\nQ2\tdevice\n",
       "?serial=Q2",
       {{"state", "ok"}, {"model", "Quest 3"}, {"serial", "Q2"}, {"devices", {q1, q2}}}},
      {"a chosen headset that went away",
       "List of devices attached\nQ1\tdevice\n",
       "?serial=Q2",
       {{"state", "ok"}, {"model", "Quest 2"}, {"serial", "Q1"}, {"devices", {q1}}}},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so each case starts from the earlier value again.
    ScopedEnv devices("FAKE_ADB_DEVICES", c.devices);
    json answer = status(c.query);
    EXPECT_EQ(answer, c.expected) << c.label;
  }
}

// Stands outside the Service fixture, whose FakeBase puts the fake tool in place.
TEST(StatusWithoutTool, IsNoAdbAndRunsNothing) {
  FakeBase fake(/*with_adb=*/false);
  // Points PATH at a folder that is not created here, so an adb installed on the host cannot be
  // found instead of the shipped one.
  ScopedEnv path("PATH", path_to_utf8(fake.base() / "empty"));
  TestServer server{fake.context()};
  httplib::Client client(server.url());
  auto res = client.Get("/api/quest/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"state", "no_adb"}, {"devices", json::array()}}));
}

TEST_F(Service, FailedModelQueryIsAPlainServerErrorAndServiceGoesOn) {
  {
    // Output that is not text makes the run fail.
    ScopedEnv model("FAKE_ADB_MODEL", "\xff\xfe");
    // Asks the client directly, because status() expects 200 and JSON.
    auto res = client.Get("/api/quest/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body.find("UTF"), std::string::npos) << "no internals in the answer";
  }
  // The block above has ended and put the variable back, so the same server must now answer as
  // usual.
  EXPECT_EQ(status()["state"], "no_mods");
}

TEST_F(Service, StatusIsAnsweredWhileManyRequestsAreStillUnderWay) {
  // More stalled uploads than any fixed pool here has threads.
  std::vector<std::unique_ptr<test::Connection>> stalled;
  // Announces 100000 bytes but sends only the first boundary line, so each upload is left waiting
  // for the rest of its body.
  const std::string head =
      "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 100000\r\n\r\n--b\r\n";
  for (int i = 0; i < 24; ++i) {
    // Connection can be neither copied nor moved, so the vector holds pointers. All of them close
    // when the test body ends, before the fixture stops the server.
    stalled.push_back(std::make_unique<test::Connection>(server.port()));
    stalled.back()->send(head);
  }
  // Turns a service that is held up by the stalled uploads into a missing response after three
  // seconds, and so into a failed test.
  client.set_read_timeout(std::chrono::seconds(3));
  EXPECT_EQ(status()["state"], "no_mods");
}

}  // namespace
}  // namespace dara

namespace dara {
namespace {

// The first server takes a free port and keeps it; binding a second app to that same number must
// throw, not share the port.
TEST(RunApp, RefusesAPortAnotherServiceHolds) {
  test::FakeBase fake;
  test::TestServer running{fake.context()};
  auto second = make_app(fake.context());
  EXPECT_THROW(bind_app(*second, LOOPBACK, running.port()), PortUnavailable);
}

}  // namespace
}  // namespace dara
