// POST /api/dara against a real server, with the fake adb playing the headset.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "adb_bridge.h"
#include "dara_endpoint.h"
#include "test_support.h"
#include "utf8_path.h"

namespace dara {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeBase;
using test::ScopedEnv;
using test::TempDir;
using test::TestServer;

const std::string INFO = R"({"_version":"2.0.0","_songName":"Test"})";

// Splits at newlines, without keeping them. A last line that has no newline still counts, and an
// empty file gives no lines.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Members are set up in the order they are declared. The fake installation and the work folder
// exist before the temporary folder is redirected, so an empty tmp means that no push has written
// anything. The server starts after the environment changes and is destroyed before they are
// undone.
class Push : public testing::Test {
 protected:
  TempDir tmp{"dara-push-tmp-"};
  TempDir work{"dara-push-work-"};
  ScopedEnv log{"FAKE_ADB_LOG", path_to_utf8(work.path() / "adb.log")};
  FakeBase fake;
  // Per-push folders go to the system temporary folder, which is this test's own from here on.
  ScopedEnv tmpdir{test::TEMP_FOLDER_VARIABLE, path_to_utf8(tmp.path())};
  TestServer server{fake.context()};
  httplib::Client client{server.url()};
  // The map folder on the fake headset where the tests look for installed maps. It exists from the
  // start, so the headset counts as ready unless a test removes it.
  fs::path levels = fake.make_quest_folder(0);

  // The counter gives each archive a file of its own, "0.zip", "1.zip" and so on, so one test can
  // build several. They lie in work, not in tmp, and so do not disturb the checks for leftovers.
  std::string archive(const std::vector<std::pair<std::string, std::string>>& members) {
    const fs::path path = work.path() / std::to_string(counter_++) += ".zip";
    test::write_zip(path, members);
    return test::read_file(path);
  }

  httplib::Result post(httplib::MultipartFormDataItems items) {
    return client.Post("/api/dara", items);
  }
  httplib::Result post_map(const std::string& filename, const std::string& content) {
    return post({{"map", content, filename, "application/zip"}});
  }

  // Reduces each logged call to its command word. Arguments are separated by tabs: for "-s", "Q2",
  // "push" the search starts at index 3, past the first tab, finds the tab after "Q2" and leaves
  // "push" at the front. No log file means that adb was not called.
  std::vector<std::string> adb_calls() {
    std::vector<std::string> calls;
    if (fs::exists(work.path() / "adb.log")) {
      // The views point into the temporary vector, which the loop keeps alive; each command is
      // copied into a string before it ends.
      for (std::string_view line : read_lines(work.path() / "adb.log")) {
        // The device a command names is not its name.
        if (line.starts_with("-s\t")) line.remove_prefix(line.find('\t', 3) + 1);
        calls.emplace_back(line.substr(0, line.find('\t')));
      }
    }
    return calls;
  }

  // Sends the head of a push of `part` and half of `part`, then hangs up.
  void hang_up_halfway(const std::string& part);

  // No per-push folder may outlive its request.
  void expect_no_push_folder_left() {
    // Looks only for the prefix of per-push folders. Tests that allow nothing at all in tmp check
    // that it is empty instead.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      EXPECT_FALSE(path_to_utf8(entry.path().filename()).starts_with("clpush-")) << entry.path();
    }
  }

 private:
  int counter_ = 0;
};

// Needs an answer that has arrived, because res is dereferenced. A body that is not JSON makes
// parse throw, which fails the test.
json body_of(const httplib::Result& res) {
  return json::parse(res->body);
}

// Bytes that no compressor shrinks: an archive of them is as large as they are.
std::string noise(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. Different seeds
  // keep two archives in one test apart.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// With Info.dat at the root, the name comes from the upload's file name, and subfolders are
// installed along with it. The list of calls also pins that one push takes exactly one listing,
// one shell command and one copy.
TEST_F(Push, InstallsARootLayoutMapUnderItsUploadName) {
  auto res = post_map("My Song.zip",
                      archive({{"Info.dat", INFO}, {"song.egg", "ogg"}, {"sub/x.dat", "x"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(body_of(res), json({{"ok", true}, {"name", "My Song"}}));
  EXPECT_EQ(test::read_file(levels / "My Song" / "Info.dat"), INFO);
  EXPECT_EQ(test::read_file(levels / "My Song" / "sub" / "x.dat"), "x");
  EXPECT_EQ(adb_calls(), (std::vector<std::string>{"devices", "shell", "push"}));
  expect_no_push_folder_left();
}

// "Zed: Remix?" comes before "abc" because "Z" (0x5a) sorts below "a" (0x61). Only that folder is
// installed, so the readme beside it and the second map must not reach the headset. The upload's
// own name plays no part here beyond its extension, which is accepted in capitals.
TEST_F(Push, InstallsTheFirstFolderOfAOneLevelLayoutUnderItsCleanedName) {
  auto res = post_map(
      "whatever.ZIP",
      archive({{"readme.txt", "r"}, {"Zed: Remix?/info.dat", INFO}, {"abc/info.dat", INFO}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The host's member rules: Windows turns the characters it refuses into "_" on unpacking.
  const std::string name = IS_WIN ? "Zed_ Remix_" : "Zed Remix";
  EXPECT_EQ(body_of(res)["name"], name);
  EXPECT_TRUE(fs::exists(levels / name / "info.dat"));
  EXPECT_FALSE(fs::exists(levels / name / "readme.txt"));
  EXPECT_FALSE(fs::exists(levels / "abc"));
}

// Copying a folder with adb onto one that already exists can put it inside the old one. The second
// push must therefore leave exactly the same two entries, with the new content.
TEST_F(Push, RepeatedPushReplacesFilesInTheSameFolder) {
  ASSERT_EQ(post_map("Song.zip", archive({{"Info.dat", INFO}, {"a.dat", "old"}}))->status, 200);
  ASSERT_EQ(post_map("Song.zip", archive({{"Info.dat", INFO}, {"a.dat", "new"}}))->status, 200);
  EXPECT_EQ(test::read_file(levels / "Song" / "a.dat"), "new");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(levels / "Song"))
    entries.push_back(path_to_utf8(e.path().filename()));
  // Directory order is unspecified, so the names are sorted before comparing. "Info.dat" comes
  // first because capitals sort below small letters.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Info.dat", "a.dat"})) << "nothing nested inside";
}

// A text field called "map" has no file name and is passed over, and any file part after the first
// one is ignored.
TEST_F(Push, TakesTheFirstFilePartNamedMap) {
  auto res = post({{"note", "hello", "", ""},
                   {"map", "not a file", "", ""},
                   {"map", archive({{"Info.dat", INFO}}), "First.zip", "application/zip"},
                   {"map", archive({{"Info.dat", INFO}}), "Second.zip", "application/zip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(body_of(res)["name"], "First");
  EXPECT_FALSE(fs::exists(levels / "Second"));
}

// A large upload is saved however its body arrives, and "map.zip" holds the archive exactly,
// whatever follows it in the body.
TEST_F(Push, SavesALargeArchiveExactlyWhateverFollowsIt) {
  const std::string song = noise(std::size_t{3} << 20, 1);
  const std::string map = archive({{"Info.dat", INFO}, {"song.egg", song}});
  const std::string second =
      archive({{"Info.dat", INFO}, {"x.egg", noise(std::size_t{2} << 20, 2)}});
  const fs::path saved = work.path() / "saved.zip";
  // The push folder is gone by the time the answer arrives, so the fake adb is told to keep a copy
  // of the uploaded archive for comparison.
  ScopedEnv keep_upload{"FAKE_ADB_PUSH_UPLOAD", path_to_utf8(saved)};
  const httplib::MultipartFormDataItems::value_type part{"map", map, "Song.zip", "application/zip"};
  const std::vector<std::pair<const char*, httplib::MultipartFormDataItems>> cases = {
      {"the archive alone", {part}},
      {"a field after it", {part, {"note", std::string(5000, 'n'), "", ""}}},
      {"a second large archive after it", {part, {"map", second, "Second.zip", "application/zip"}}},
  };
  for (const auto& [label, items] : cases) {
    SCOPED_TRACE(label);
    // Without this, the files left by the case before could satisfy the checks of this one.
    fs::remove_all(levels / "Song");
    fs::remove(saved);
    auto res = post(items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const std::string kept = test::read_file(saved);
    EXPECT_EQ(kept.size(), map.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(kept == map) << "the saved upload differs from the archive";
    EXPECT_TRUE(test::read_file(levels / "Song" / "song.egg") == song);
  }
  EXPECT_FALSE(fs::exists(levels / "Second"));
  expect_no_push_folder_left();
}

struct NameCase {
  const char* filename;
  bool accepted;
};

// Only a ".zip" ending counts, in any letter case: "zip" alone lacks the full stop, and
// "map.zip.txt" ends in something else. The first request carries a valid archive, so its refusal
// can rest on the name alone.
TEST_F(Push, TestsTheNameBeforeAnythingElse) {
  for (const NameCase& c : {NameCase{"map.zip.txt", false}, NameCase{"map", false},
                            NameCase{"", false}, NameCase{"zip", false}, NameCase{"x.Zip", true}}) {
    EXPECT_EQ(is_zip_name(c.filename), c.accepted) << c.filename;
  }
  auto res = post_map("map.zip.txt", archive({{"Info.dat", INFO}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res), json({{"error_code", "not_zip"}}));
  // A form sent without a chosen file, a text field in place of the file, no form at all.
  EXPECT_EQ(body_of(post({{"map", "", "", "application/octet-stream"}}))["error_code"], "not_zip");
  EXPECT_EQ(body_of(post({{"map", "Song.zip", "", ""}}))["error_code"], "not_zip");
  EXPECT_EQ(body_of(client.Post("/api/dara", "map=Song.zip",
                                "application/x-www-form-urlencoded"))["error_code"],
            "not_zip");
  EXPECT_EQ(body_of(client.Post("/api/dara"))["error_code"], "not_zip");
  EXPECT_TRUE(adb_calls().empty()) << "no adb command for a refused name";
}

// One state of the headset: what the fake adb prints for its device list, whether a map folder
// exists, and the error code expected.
struct HeadsetCase {
  const char* devices;
  bool mod_folder;
  const char* code;
};

// The fixture's map folder has to go first, or the last case could not reach "no_mods". The other
// cases get a folder, so the state of the device is the only reason left to refuse them.
TEST_F(Push, RefusesAHeadsetThatIsNotReadyBeforeWritingAnything) {
  fs::remove_all(levels);
  for (const HeadsetCase& c :
       {HeadsetCase{"List of devices attached\n", true, "none"},
        HeadsetCase{"List of devices attached\nQ\tunauthorized\n", true, "unauthorized"},
        HeadsetCase{"List of devices attached\nQ\toffline\n", true, "offline"},
        HeadsetCase{"List of devices attached\nQ\tdevice\n", false, "no_mods"}}) {
    ScopedEnv devices("FAKE_ADB_DEVICES", c.devices);
    if (c.mod_folder) fake.make_quest_folder(1);
    auto res = post_map("Song.zip", archive({{"Info.dat", INFO}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res), json({{"error_code", c.code}}));
    // Stricter than looking for push folders: a refused headset must leave no file of any kind.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.code << ": nothing written";
    // Clears the headset for the next case; the last one depends on finding no map folder.
    fs::remove_all(fake.headset() / "sdcard");
  }
}

// Does not use the fixture, whose installation includes the fake adb.
TEST(PushWithoutTool, IsRefusedAsNoAdb) {
  FakeBase fake(/*with_adb=*/false);
  // Points the search path at a folder without tools, so an adb installed on the machine running
  // the tests cannot be found. It is set before the server starts.
  ScopedEnv path("PATH", path_to_utf8(fake.base() / "empty"));
  TestServer server{fake.context()};
  httplib::Client client(server.url());
  auto res = client.Post(
      "/api/dara", httplib::MultipartFormDataItems{{"map", "PK", "a.zip", "application/zip"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body), json({{"error_code", "no_adb"}}));
}

// The first upload is no archive at all; the second is a sound one whose Info.dat lies two folders
// deep. Both are the sender's problem, hence 400, and neither may put anything on the headset.
TEST_F(Push, AnswersArchiveProblemsAndCleansUp) {
  auto bad = post_map("Song.zip", "this is not a zip archive");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(body_of(bad), json({{"error_code", "bad_zip"}}));
  expect_no_push_folder_left();

  auto no_info = post_map("Song.zip", archive({{"a/b/Info.dat", INFO}, {"readme.txt", "r"}}));
  ASSERT_TRUE(no_info);
  EXPECT_EQ(no_info->status, 400);
  EXPECT_EQ(body_of(no_info), json({{"error_code", "no_info"}}));
  expect_no_push_folder_left();
  EXPECT_TRUE(fs::is_empty(levels));
}

// The upload itself is fine and the tool fails, so the answer is 500 and still carries the map's
// name and a reason code.
TEST_F(Push, ReportsAFailedCopyWithTheToolsReason) {
  ScopedEnv fail("FAKE_ADB_PUSH_FAIL", "1");
  auto res = post_map("Song.zip", archive({{"Info.dat", INFO}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const json body = body_of(res);
  EXPECT_EQ(body["error_code"], "dara_failed");
  EXPECT_EQ(body["reason"], "storage_full");
  EXPECT_EQ(body["name"], "Song");
  const std::string error = body["error"];
  // The staging path is the service's business: the map's name stands in its place.
  EXPECT_EQ(error, "adb: error: failed to copy 'Song' to '" + bridge::QUEST_PATHS[0] +
                       "': remote No space left on device");
  expect_no_push_folder_left();

  // The simulated failure is still in force. Text on standard error now takes the place of the
  // tool's error line, without its newline.
  ScopedEnv err("FAKE_ADB_PUSH_STDERR", "device unplugged\n");
  EXPECT_EQ(body_of(post_map("Song.zip", archive({{"Info.dat", INFO}})))["error"],
            "device unplugged");
}

// The 300 letters are cut to 255, and the lone byte 0xe9 is not UTF-8, so it has to be replaced.
// What matters is that the answer gives the name after those changes, so the test looks for the
// folder under the answered name and not the uploaded one.
TEST_F(Push, LongAndUndecodableNamesLandAsTheAnswerSaysTheyDo) {
  for (const std::string& upload : {std::string(300, 'x') + ".zip", std::string("Caf\xe9.zip")}) {
    auto res = post_map(upload, archive({{"Info.dat", INFO}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string name = body_of(res)["name"];
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(fs::exists(levels / path_from_utf8(name) / "Info.dat")) << name;
  }
}

// A name can come from the upload's file name or from a folder inside the archive, and each row
// takes one of these routes. The lookup converts from UTF-8 explicitly because Windows would read
// a narrow string in its own code page.
TEST_F(Push, NamesBeyondAsciiLandAsThemselves) {
  const struct {
    const char* upload;
    const char* member;
    const char* name;
  } cases[] = {
      {"Caf\xc3\xa9.zip", "Info.dat", "Caf\xc3\xa9"},
      {"x.zip", "Caf\xc3\xa9 \xc3\x9cn\xc3\xaf/info.dat", "Caf\xc3\xa9 \xc3\x9cn\xc3\xaf"},
  };
  for (const auto& c : cases) {
    auto res = post_map(c.upload, archive({{c.member, INFO}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res), json({{"ok", true}, {"name", c.name}}));
    EXPECT_TRUE(fs::exists(levels / path_from_utf8(c.name))) << c.name;
  }
  expect_no_push_folder_left();
}

// The map has landed, whatever the tool printed: output that is not text is no failure here.
TEST_F(Push, ACopyThatPrintsBytesThatAreNotTextStillSucceeds) {
  // By default the JSON library throws when it has to write bytes that are not UTF-8, so passing
  // this output on unchanged could turn a finished copy into an error.
  ScopedEnv note("FAKE_ADB_PUSH_NOTE", "caf\xe9 \xff");
  auto res = post_map("Song.zip", archive({{"Info.dat", INFO}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(fs::exists(levels / "Song" / "Info.dat"));
}

// With two ready devices and no serial the service must not pick one itself, so it answers
// "several". The same map with serial Q2 then goes through.
TEST_F(Push, GoesToTheDeviceThePageChose) {
  ScopedEnv devices("FAKE_ADB_DEVICES", "List of devices attached\nQ1\tdevice\nQ2\tdevice\n");
  const std::string map = archive({{"Info.dat", INFO}});
  auto several = post_map("Song.zip", map);
  ASSERT_TRUE(several);
  EXPECT_EQ(several->status, 400);
  EXPECT_EQ(body_of(several), json({{"error_code", "several"}}));

  // Drops the calls of the refused request, so the loop below judges only those of the second one.
  fs::remove(work.path() / "adb.log");
  auto chosen = post({{"serial", "Q2", "", ""}, {"map", map, "Song.zip", "application/zip"}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->status, 200) << chosen->body;
  for (const std::string& line : read_lines(work.path() / "adb.log")) {
    // The listing and the model queries that show the choice aside, all goes to Q2.
    if (line != "devices" && line.find("getprop") == std::string::npos) {
      EXPECT_TRUE(line.starts_with("-s\tQ2\t")) << line;
    }
  }
  EXPECT_TRUE(fs::exists(levels / "Song" / "Info.dat"));
}

// The HTTP layer counts the body as it arrives and stops it at the limit, whatever its coding;
// the endpoint then answers 413 and keeps nothing of what it had saved.
TEST_F(Push, ABodyStoppedAtTheLimitLeavesNothing) {
  // Plays a body that is cut off on the way. The first read gives the form's head and the start of
  // the file, the next four fill the buffer with file content, and the one after that throws.
  // Calling the endpoint directly, without a server, puts the stop at a known point.
  class PastTheLimit : public http::BodyReader {
   public:
    explicit PastTheLimit(const fs::path& tmp) : tmp_(tmp) {}
    std::size_t read(char* out, std::size_t size) override {
      if (!head_sent_) {
        head_sent_ = true;
        const std::string head =
            "--b\r\nContent-Disposition: form-data; name=\"map\"; filename=\"Song.zip\"\r\n"
            "Content-Type: application/zip\r\n\r\nPK";
        head.copy(out, size);
        return head.size();
      }
      if (++reads_ > 4) {
        // Looked up at the moment of the stop. Without it the test would also pass if the upload
        // had never touched the disk.
        saved_before_stop = !fs::is_empty(tmp_);
        throw http::BodyError("the body is too large", true);
      }
      // No "x" can begin a delimiter, so the parser takes all of this as content of the file.
      std::fill(out, out + size, 'x');
      return size;
    }
    bool saved_before_stop = false;

   private:
    fs::path tmp_;
    bool head_sent_ = false;
    int reads_ = 0;
  };
  http::Request req;
  req.method = "POST";
  req.path = "/api/dara";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
  PastTheLimit body(tmp.path());
  http::Response res;
  dara_endpoint(fake.context(), req, body, res);
  EXPECT_EQ(res.status, 413);
  EXPECT_TRUE(body.saved_before_stop) << "the upload was never being saved";
  expect_no_push_folder_left();
}

// Where the kernel moves the body into the file, the endpoint parses each moved piece as read
// back from the file. What the parser held back when the moving began (here a CR that might
// have begun a delimiter) belongs in the file before the moved bytes.
TEST_F(Push, ABodyMovedIntoTheFileIsSavedExactly) {
  // Serves one body in two ways: ordinary reads up to read_first_, then moves straight into the
  // file. Both advance at_, so each byte is delivered once, whichever way it goes.
  class MovedBody : public http::BodyReader {
   public:
    MovedBody(std::string body, std::size_t read_first)
        : body_(std::move(body)), read_first_(read_first) {}
    std::size_t read(char* out, std::size_t size) override {
      // Stops a read exactly at read_first_, even when the buffer has room for more. The bytes
      // after that point are thus left for the move into the file.
      const std::size_t end = at_ < read_first_ ? read_first_ : body_.size();
      const std::size_t got = body_.copy(out, std::min(size, end - at_), at_);
      at_ += got;
      return got;
    }
    bool reads_to_file_in_kernel() override { return at_ >= read_first_ && at_ < body_.size(); }
    std::size_t read_to_file(platform::File& file, std::size_t size) override {
      // At most 7000 bytes go at a time, so an archive with 300,000 bytes of noise cannot be moved
      // in a single piece.
      const std::size_t got = std::min({size, std::size_t{7000}, body_.size() - at_});
      file.write_all(body_.data() + at_, got);
      at_ += got;
      return got;
    }

   private:
    std::string body_;
    std::size_t read_first_;
    std::size_t at_ = 0;
  };
  const std::string map = archive({{"Info.dat", INFO}, {"song.egg", noise(300000, 4)}});
  const std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"map\"; filename=\"Song.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n";
  // The field after the archive is longer than one piece. Moved pieces can therefore carry the
  // delimiter and field text into the file, and none of that may remain in the saved archive.
  const std::string body = head + map +
                           "\r\n--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n" +
                           std::string(20000, 'n') + "\r\n--b--\r\n";
  // Finds a carriage return inside the archive, with at least 1000 bytes of content before it. The
  // noise is long enough to hold one, and the assertion guards the arithmetic below.
  const std::size_t cr = map.find('\r', 1000);
  ASSERT_NE(cr, std::string::npos);
  const fs::path saved = work.path() / "saved.zip";
  ScopedEnv keep_upload{"FAKE_ADB_PUSH_UPLOAD", path_to_utf8(saved)};
  http::Request req;
  req.method = "POST";
  req.path = "/api/dara";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
  // The count includes the carriage return itself. With one at offset 1200 of the archive, the
  // ordinary reads end after 1201 of its bytes, so the parser is holding that byte back when the
  // moving starts.
  MovedBody moved(body, head.size() + cr + 1);
  http::Response res;
  dara_endpoint(fake.context(), req, moved, res);
  EXPECT_EQ(res.status, 200) << res.body;
  const std::string kept = test::read_file(saved);
  EXPECT_EQ(kept.size(), map.size());
  EXPECT_TRUE(kept == map) << "the saved upload differs from the archive";
  expect_no_push_folder_left();
}

// Standard error wins when anything is left of it after trimming, so " \n" counts as empty. Next
// come the lines of standard output that report an error, each trimmed and without the progress
// text. A fixed sentence covers the rest, so the text is not empty even when the tool printed
// nothing.
TEST(PushErrorText, PrefersStandardErrorThenTheToolsErrorLines) {
  EXPECT_EQ(bridge::push_error_text("  boom\n", "adb: error: x"), "boom");
  EXPECT_EQ(bridge::push_error_text("", "pushing...\nadb: error: one\n adb: error: two\n"),
            "adb: error: one\nadb: error: two");
  EXPECT_EQ(bridge::push_error_text(" \n", "1 file pushed\n"), "adb push failed");
  EXPECT_EQ(bridge::push_error_text("", ""), "adb push failed");
}

// The stated length is 300 MiB plus one byte (314572800 + 1), and no body follows. The 413 can
// therefore come only from the header. The request is written by hand because a client library
// would state the length of what it really sends.
TEST_F(Push, RefusesAnOversizedBodyFromItsLength) {
  const std::string answer = test::raw_http(
      server.port(), "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                         "Content-Length: 314572801\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::raw_status(answer), 413);
  EXPECT_TRUE(adb_calls().empty());
}

// Tries a smaller and a larger upload. In both cases the folder must go and nothing may reach the
// headset, since half an archive is no map.
TEST_F(Push, RemovesTheFolderOfAnUploadThatBreaksOff) {
  for (const std::size_t size : {std::size_t{200000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string part = archive({{"Info.dat", INFO}, {"big.dat", noise(size, 3)}});
    hang_up_halfway(part);
    // The server notices the hang-up in its own time, after the client has returned, so the test
    // polls for up to ten seconds instead of checking at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::is_empty(tmp.path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expect_no_push_folder_left();
    EXPECT_TRUE(fs::is_empty(levels));
  }
}

void Push::hang_up_halfway(const std::string& part) {
  const std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"map\"; filename=\"Song.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n";
  // The stated length covers the whole part, but only half of it is sent. The server is thus still
  // waiting for the rest of the file when the connection closes.
  const std::string request =
      "POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
      std::to_string(head.size() + part.size() + 8) + "\r\n\r\n" + head +
      part.substr(0, part.size() / 2);
  test::raw_http(server.port(), request, /*wait_ms=*/200);  // then hangs up mid-upload
}

}  // namespace
}  // namespace dara
