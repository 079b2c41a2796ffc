// The Windows child-process runner, driven against proc_child_win.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "flood_pattern.h"
#include "utf8_path.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dara::proc::Finished;
using dara::proc::run;
using dara::proc::RunFailed;
using dara::proc::TimedOut;
using Clock = std::chrono::steady_clock;

namespace {

// Drives run() with proc_child_win and checks the captured output, the exit code or the exception.
// child() puts the helper program's path before a mode and its arguments. The last test is a
// comparison: the same handle probe goes to a child started with full inheritance and to one
// started by run(), and only the first may reach the event.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), PROC_CHILD);
  return args;
}

TEST(RunWindows, PassesEachArgumentUnchangedThroughTheCommandLine) {
  // Quotes, trailing backslashes and empty arguments are where joining into one command line and
  // splitting it again in the child could disagree.
  const std::vector<std::string> args = {"",           "two words",   "\"quoted\"",
                                         "trailing\\", "back\\\"mix", "[ -d \"/x y\" ] && echo yes",
                                         "tab\there",  "caf\xC3\xA9"};
  std::vector<std::string> argv = child({"args"});
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished finished = run(argv, 20s);
  std::string expected;
  for (const std::string& arg : args) expected += arg + '\0';
  EXPECT_EQ(finished.out, expected);
  EXPECT_EQ(finished.exit_status, 0);
}

TEST(RunWindows, ReportsTheExitCode) {
  EXPECT_EQ(run(child({"exit", "0"}), 20s).exit_status, 0);
  EXPECT_EQ(run(child({"exit", "7"}), 20s).exit_status, 7);
}

TEST(RunWindows, CapturesMegabytesOnBothStreamsAtOnce) {
  constexpr std::size_t bytes = 8 << 20;
  const Finished finished = run(child({"flood", std::to_string(bytes)}), 60s);
  EXPECT_EQ(finished.exit_status, 3);
  ASSERT_EQ(finished.out.size(), bytes);
  ASSERT_EQ(finished.err.size(), bytes);
  // The child uses 1 and 2 as stream numbers in the pattern, so swapped streams would fail at the
  // first byte.
  for (std::size_t i = 0; i < bytes; ++i) {
    ASSERT_EQ(finished.out[i], dara::test::flood_byte(1, i)) << "stdout offset " << i;
    ASSERT_EQ(finished.err[i], dara::test::flood_byte(2, i)) << "stderr offset " << i;
  }
}

TEST(RunWindows, TimeOutTerminatesTheChildPromptly) {
  const auto start = Clock::now();
  EXPECT_THROW(run(child({"sleep", "30"}), 300ms), TimedOut);
  // Well below the child's 30-second sleep, so the run cannot have waited for it to finish.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(RunWindows, ProgramThatCannotStartIsAStartFailure) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path dir =
      fs::temp_directory_path() / ("dara-run-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  std::ofstream(dir / "adb.bat") << "@echo yes\r\n";
  // The folder and the batch file both exist, so a mere check for existence would not be enough to
  // refuse them.
  for (const fs::path& bad : {dir / "missing.exe", dir, dir / "adb.bat"}) {
    EXPECT_THROW(run({dara::path_to_utf8(bad), "devices"}, 20s), RunFailed) << bad;
  }
  fs::remove_all(dir);
}

// Whether the child, started by `start`, can reach the inheritable event passed by value.
template <class Start>
std::string child_reaches_our_event(Start start) {
  const std::wstring name = L"Local\\dara-inherit-" + std::to_wstring(GetCurrentProcessId());
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  // Manual-reset and initially clear: waiting on it does not change its state, so only the child's
  // ResetEvent and SetEvent do.
  const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, name.c_str());
  EXPECT_NE(event, nullptr);
  // An inherited handle has the same value in the child, so the number alone is enough to try it
  // there.
  const std::string out = start(child({"event", std::to_string(reinterpret_cast<std::uintptr_t>(event)),
                                       dara::path_to_utf8(name)}));
  // Closed only after the child has finished, because the child opens the event by name and exits
  // with 8 if it is gone.
  CloseHandle(event);
  return out;
}

TEST(RunWindows, ChildInheritsNoHandleOfOurs) {
  // The probe itself: a child that does inherit every inheritable handle reaches the event.
  const std::string control = child_reaches_our_event([](const std::vector<std::string>& argv) {
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::wstring line = dara::path_from_utf8(dara::proc::windows_command_line(argv)).native();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    startup.hStdOutput = write_end;
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(dara::path_from_utf8(argv[0]).c_str(), line.data(), nullptr,
                               nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    // While our copy of the write end is open, the pipe never ends and the read loop below would
    // hang.
    CloseHandle(write_end);
    char buffer[64];
    DWORD got = 0;
    std::string out;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    CloseHandle(read_end);
    return out;
  });
  // Without this, "not ours" below could simply mean that the probe never recognises the event.
  ASSERT_EQ(control, "ours");
  EXPECT_EQ(child_reaches_our_event(
                [](const std::vector<std::string>& argv) { return run(argv, 20s).out; }),
            "not ours");
}

}  // namespace
