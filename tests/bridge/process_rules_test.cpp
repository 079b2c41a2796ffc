// Host rules for starting programs, both host kinds checked here by parameter.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "child_process.h"
#include "host.h"
#include "test_support.h"

namespace fs = std::filesystem;
using dara::proc::find_in_path;
using dara::proc::windows_command_line;
using dara::test::TempDir;
using dara::test::write_file;

namespace {

// Checks the lookup of programs on a search path and the building of a Windows command line. The
// host kind is an argument of find_in_path, so the Windows rules are tested on POSIX hosts too,
// while the POSIX tests skip on Windows. Each SearchPath test lays out small folders under its own
// root_, joins them with list(), and compares the result with the path that file() returned. The
// command line test needs no files and compares whole strings.
class SearchPath : public ::testing::Test {
 protected:
  // Creates `dir`/`name` as a file with the given permissions and returns its path.
  fs::path file(const std::string& dir, const std::string& name, fs::perms perms) {
    const fs::path path = root_.path() / dir / name;
    write_file(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
    return path;
  }
  fs::path folder(const std::string& dir) {
    fs::create_directories(root_.path() / dir);
    return root_.path() / dir;
  }
  // Creates every named folder on the way, so "empty" really exists but holds nothing. An empty
  // name stays an empty entry: {"empty", ""} with ':' gives the folder's path followed by a bare
  // ':'.
  std::string list(std::initializer_list<std::string> dirs, char separator) {
    std::string joined;
    bool first = true;
    for (const std::string& dir : dirs) {
      // exchange yields true only on the first pass, so a separator precedes every entry but the
      // first.
      if (!std::exchange(first, false)) joined += separator;
      if (!dir.empty()) joined += folder(dir).string();
    }
    return joined;
  }

  static constexpr fs::perms EXECUTABLE = fs::perms::owner_all | fs::perms::group_read;
  static constexpr fs::perms PLAIN = fs::perms::owner_read | fs::perms::owner_write;
  TempDir root_;
};

TEST_F(SearchPath, PosixTakesTheFirstExecutableRegularFile) {
  if (dara::IS_WIN) GTEST_SKIP() << "needs POSIX permission bits";
  file("not-executable", "adb", PLAIN);
  // A folder called adb has the right name but is not a regular file, so the search must pass over
  // it.
  fs::create_directories(root_.path() / "a-folder" / "adb");
  const fs::path first = file("first", "adb", EXECUTABLE);
  file("second", "adb", EXECUTABLE);
  EXPECT_EQ(
      find_in_path("adb", list({"empty", "not-executable", "a-folder", "first", "second"}, ':'),
                   false),
      first);
  EXPECT_EQ(find_in_path("adb", list({"empty", "not-executable", "a-folder"}, ':'), false),
            std::nullopt);
  EXPECT_EQ(find_in_path("adb", "", false), std::nullopt);
}

TEST_F(SearchPath, PosixEmptyEntryIsTheCurrentFolder) {
  if (dara::IS_WIN) GTEST_SKIP() << "':' is part of a Windows path";
  file("here", "adb", EXECUTABLE);
  const fs::path saved = fs::current_path();
  // The current folder belongs to the whole process, so it is restored before the expectations
  // run.
  fs::current_path(folder("here"));
  const auto found = find_in_path("adb", list({"empty", ""}, ':'), false);
  const auto from_empty_list = find_in_path("adb", "", false);
  fs::current_path(saved);
  EXPECT_EQ(found, fs::path(".") / "adb");
  // An entirely empty list counts as no entries, not as one empty entry, although adb was in the
  // current folder.
  EXPECT_EQ(from_empty_list, std::nullopt);
}

TEST_F(SearchPath, WindowsAddsSuffixesInOrderAndFolderOrderComesFirst) {
  file("bare", "adb", EXECUTABLE);  // no suffix: Windows cannot start it
  const fs::path cmd = file("cmd-only", "adb.cmd", PLAIN);
  const fs::path exe = file("both", "adb.exe", PLAIN);  // no execute bit needed there
  file("both", "adb.cmd", PLAIN);
  fs::create_directories(root_.path() / "exe-folder" / "adb.exe");

  EXPECT_EQ(find_in_path("adb", list({"bare", "exe-folder", "both", "cmd-only"}, ';'), true), exe);
  // Here adb.cmd wins because its folder is listed earlier, though .exe goes before .cmd within
  // one folder, as the line above shows.
  EXPECT_EQ(find_in_path("adb", list({"", "cmd-only", "both"}, ';'), true), cmd);
  EXPECT_EQ(find_in_path("adb", list({"bare"}, ';'), true), std::nullopt);
  EXPECT_EQ(find_in_path("adb.exe", list({"cmd-only", "both"}, ';'), true), exe);
  // ':' separates nothing there; quotes around an entry are dropped.
  EXPECT_EQ(find_in_path("adb", list({"bare", "both"}, ':'), true), std::nullopt);
  EXPECT_EQ(find_in_path("adb", "\"" + folder("both").string() + "\"", true), exe);
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItByTheRuntimeRules) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  // Backslashes are doubled only in front of a quote. In a\"b the backslash becomes two and the
  // quote gains one of its own, giving three; a trailing backslash is doubled because the closing
  // quote follows it.
  const Case cases[] = {
      {{"C:\\Program Files\\adb.exe", "devices"}, R"("C:\Program Files\adb.exe" devices)"},
      {{"adb", ""}, R"(adb "")"},
      {{"adb", "a\\b", "a\\\\b"}, R"(adb a\b a\\b)"},
      {{"adb", "a\"b"}, R"(adb "a\"b")"},
      {{"adb", "a\\\"b"}, R"(adb "a\\\"b")"},
      {{"adb", "C:\\with space\\"}, R"(adb "C:\with space\\")"},
      {{"adb", "tab\there", "new\nline"}, "adb \"tab\there\" \"new\nline\""},
      {{"adb", "shell", "[ -d \"/sdcard/x y\" ] && echo yes"},
       R"(adb shell "[ -d \"/sdcard/x y\" ] && echo yes")"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line);
}

}  // namespace
