// The log file of a Windows program started without standard output or error, as a GUI
// program started from the Start menu is: the probe runs detached from any console, with
// the missing handles left null.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "test_support.h"
#include "utf8_path.h"

namespace {

namespace fs = std::filesystem;
using dara::path_from_utf8;
using dara::path_to_utf8;
using dara::test::TempDir;

// Runs the probe with the given standard handles missing; those present go to `console`.
// Returns the exit code.
DWORD run_probe(const fs::path& log, bool close_out, bool close_err, const fs::path& console) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  const HANDLE file = CreateFileW(console.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = close_out ? nullptr : file;
  startup.hStdError = close_err ? nullptr : file;
  const fs::path probe = path_from_utf8(STREAM_PROBE);
  std::wstring line =
      path_from_utf8(dara::proc::windows_command_line({STREAM_PROBE, path_to_utf8(log)})).native();
  PROCESS_INFORMATION info = {};
  const bool started = CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      DETACHED_PROCESS, nullptr, nullptr, &startup, &info);
  CloseHandle(file);
  EXPECT_TRUE(started);
  if (!started) return 255;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return code;
}

// Line ends as written to a file in text mode, the console streams' mode, become "\n".
std::string read_or_empty(const fs::path& p) {
  std::string text = fs::exists(p) ? dara::test::read_file(p) : std::string();
  std::erase(text, '\r');
  return text;
}

TEST(MissingStreams, GoToTheLogFileOnlyAndAppendAcrossRuns) {
  const struct {
    bool close_out, close_err;
    const char* in_log;
    const char* on_console;
  } cases[] = {{false, false, "", "to stdout\nto stderr\n"},
               {false, true, "to stderr\n", "to stdout\n"},
               {true, false, "to stdout\n", "to stderr\n"},
               {true, true, "to stdout\nto stderr\n", ""}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path log = dir.path() / "cubelathe-dara.log";
    ASSERT_EQ(run_probe(log, c.close_out, c.close_err, dir.path() / "console"), 0u);
    EXPECT_EQ(read_or_empty(log), c.in_log) << c.close_out << c.close_err;
    EXPECT_EQ(read_or_empty(dir.path() / "console"), c.on_console) << c.close_out << c.close_err;
    EXPECT_EQ(fs::exists(log), c.close_out || c.close_err) << "a log only when a stream is missing";
  }
  TempDir dir;
  const fs::path log = dir.path() / "cubelathe-dara.log";
  for (int run = 0; run < 2; ++run) ASSERT_EQ(run_probe(log, true, true, dir.path() / "c"), 0u);
  EXPECT_EQ(dara::test::read_file(log), "to stdout\nto stderr\nto stdout\nto stderr\n");
}

TEST(MissingStreams, NeverWriteThroughAPlantedLink) {
  TempDir dir;
  const fs::path target = dir.path() / "victim";
  dara::test::write_file(target, "keep\n");
  const fs::path log = dir.path() / "cubelathe-dara.log";
  if (!dara::test::make_link(target, log)) GTEST_SKIP() << "this host makes no symbolic links";
  EXPECT_NE(run_probe(log, true, true, dir.path() / "console"), 0u) << "start-up fails";
  EXPECT_EQ(dara::test::read_file(target), "keep\n");
}

}  // namespace
