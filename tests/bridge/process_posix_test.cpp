// The POSIX child-process runner, driven against proc_child.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "adopted.h"
#include "child_process.h"
#include "flood_pattern.h"
#include "listener.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dara::proc::Finished;
using dara::proc::run;
using dara::proc::RunFailed;
using dara::proc::TimedOut;
using dara::test::AdoptOrphans;
using dara::test::end_and_reap;
using dara::test::Listener;
using dara::test::reaped_within;
using dara::test::TempDir;
using dara::test::write_file;
using Clock = std::chrono::steady_clock;

namespace {

// Drives run() with proc_child in its various modes, or with /bin/sh, and checks what comes back:
// the captured output, the exit status, or a RunFailed or TimedOut exception. child() puts the
// helper program's path before a mode and its arguments, which gives the argv that run() takes.
// Several tests end with no_children_left(), which looks at the whole test process, so a child
// that one test leaves unreaped can fail a later one. Where a child leaves a helper behind, the
// test learns the helper's pid from a file and ends it through that pid.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), PROC_CHILD);
  return args;
}

// True when this process has no child at all, running or unreaped.
bool no_children_left() {
  // With WNOHANG, waitpid gives 0 while children still run and a pid when one has ended, so only
  // -1 with ECHILD means there are none.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Gives 0 when the file is missing or holds no number, which the callers' ASSERT_GT catches before
// the pid is used. proc_child renames the finished file into place, so a half-written pid is not
// read.
pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(Run, PassesEachArgumentUnchangedWithoutAShell) {
  const std::vector<std::string> args = {
      "",      "two words", "\"quoted\"", "[ -d \"/x y\" ] && echo yes",
      "$HOME", "*",         "semi;colon", "caf\xC3\xA9"};
  std::vector<std::string> argv = child({"args"});
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished finished = run(argv, 10s);
  std::string expected;
  // The NUL marks where each argument ends, so an argument that was split, joined or dropped
  // changes the result; the empty first one appears as a lone NUL.
  for (const std::string& arg : args) expected += arg + '\0';
  EXPECT_EQ(finished.out, expected);
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(finished.exit_status, 0);
}

TEST(Run, ReportsTheExitStatusOrTheEndingSignal) {
  // An ending signal is reported as 128 plus its number, as shells do: 15 gives 143 and 9 gives
  // 137.
  const std::pair<std::vector<std::string>, int> cases[] = {{{"exit", "0"}, 0},
                                                            {{"exit", "7"}, 7},
                                                            {{"signal", "15"}, 128 + SIGTERM},
                                                            {{"signal", "9"}, 128 + SIGKILL}};
  for (const auto& [args, status] : cases)
    EXPECT_EQ(run(child(args), 10s).exit_status, status) << args[1];
  EXPECT_TRUE(no_children_left());
}

TEST(Run, CapturesMegabytesOnBothStreamsAtOnce) {
  constexpr std::size_t bytes = 8 << 20;  // far beyond a pipe's buffer: needs concurrent reads
  const Finished finished = run(child({"flood", std::to_string(bytes)}), 60s);
  EXPECT_EQ(finished.exit_status, 3);
  // The sizes are asserted first so that the loop below cannot index past the end of a short
  // capture.
  ASSERT_EQ(finished.out.size(), bytes);
  ASSERT_EQ(finished.err.size(), bytes);
  // ASSERT stops at the first wrong byte; EXPECT could print millions of failures.
  for (std::size_t i = 0; i < bytes; ++i) {
    ASSERT_EQ(finished.out[i], dara::test::flood_byte(STDOUT_FILENO, i)) << "stdout offset " << i;
    ASSERT_EQ(finished.err[i], dara::test::flood_byte(STDERR_FILENO, i)) << "stderr offset " << i;
  }
}

TEST(Run, ProgramThatCannotStartIsAStartFailure) {
  TempDir dir;
  write_file(dir.path() / "plain", "#!/bin/sh\necho hi\n");
  write_file(dir.path() / "garbage", "\x7f\x01\x02 not a program");
  // With the execute bit set, this file fails for its content and not for its permissions.
  fs::permissions(dir.path() / "garbage", fs::perms::owner_all);
  fs::create_directories(dir.path() / "folder");
  for (const char* name : {"missing", "plain", "garbage", "folder"}) {
    EXPECT_THROW(run({(dir.path() / name).string(), "x"}, 10s), RunFailed) << name;
  }
  EXPECT_THROW(run({}, 10s), RunFailed);
  EXPECT_TRUE(no_children_left());
}

TEST(Run, TimeOutKillsAndReapsTheChildPromptly) {
  const auto start = Clock::now();
  EXPECT_THROW(run(child({"sleep", "30"}), 200ms), TimedOut);
  const auto took = Clock::now() - start;
  // The lower bound shows that the run did not give up early, the upper one that the 30-second
  // sleep was cut short.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(no_children_left());
}

// Both pipes end long before the child does: the wait for its end still keeps the time-out.
TEST(Run, ChildThatLetGoOfItsPipesIsWaitedForWithinTheTimeOut) {
  // The shell redirects both streams first, so the pipes end about 0.3 s before the shell goes on
  // to its last command.
  const std::string let_go = "exec >/dev/null 2>&1; sleep 0.3; ";
  const auto start = Clock::now();
  EXPECT_EQ(run({"/bin/sh", "-c", let_go + "exit 5"}, 10s).exit_status, 5);
  // A run that returned as soon as the pipes ended would finish well before 300 ms.
  EXPECT_GE(Clock::now() - start, 300ms);

  const auto second = Clock::now();
  // exec makes the shell itself become the sleep, so the process to be ended is the direct child
  // and no grandchild is left over.
  EXPECT_THROW(run({"/bin/sh", "-c", let_go + "exec sleep 30"}, 600ms), TimedOut);
  const auto took = Clock::now() - second;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(no_children_left());
}

TEST(Run, TimeOutWaitsForThePipesAndEndsHelpersInTheGroup) {
  AdoptOrphans adopt;
  TempDir dir;
  const fs::path pid_file = dir.path() / "helper.pid";
  // The child exits at once, but the helper it left holds both pipes open.
  EXPECT_THROW(run(child({"holder", pid_file.string(), "30"}), 300ms), TimedOut);
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(reaped_within(helper, 2s)) << "the helper outlived the time-out";
  EXPECT_TRUE(no_children_left());
}

TEST(Run, NormalEndLeavesBackgroundHelpersRunning) {
  AdoptOrphans adopt;
  TempDir dir;
  const fs::path pid_file = dir.path() / "helper.pid";
  const auto start = Clock::now();
  const Finished finished = run(child({"background", pid_file.string(), "30"}), 10s);
  // The helper sleeps for 30 s, so a quick return shows that the run waited only for its direct
  // child.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(finished.exit_status, 0);
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  // Still running a while later (reaped_within ends it then).
  EXPECT_FALSE(reaped_within(helper, 100ms)) << "a finished run ended what its child left behind";
}

TEST(Run, ChildInheritsOnlyTheStandardDescriptors) {
  // The listener and the file below are both inheritable; either would show up as an extra number
  // in the child's list.
  Listener listener;
  const int file = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(file, 0);
  const Finished finished = run(child({"fds"}), 10s);
  ::close(file);
  EXPECT_EQ(finished.out, "0 1 2");
}

TEST(Run, LongLivedHelperDoesNotKeepOurPortOpen) {
  AdoptOrphans adopt;
  Listener listener;
  TempDir dir;
  const fs::path pid_file = dir.path() / "helper.pid";
  // The helper is forked from the child, so any descriptor the child had inherited would stay open
  // in the helper after the run.
  run(child({"background", pid_file.string(), "30"}), 10s);
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 0);
  // Our own copy has to go first, otherwise the port would be taken whatever the helper holds.
  listener.close();
  EXPECT_TRUE(listener.port_is_free());
  end_and_reap(helper);
}

TEST(Run, SharesStandardInput) {
  TempDir dir;
  write_file(dir.path() / "input", "text\n");
  // Keeps the real standard input so that it can be put back straight after the run, before any
  // assertion can leave the test.
  const int saved = ::dup(STDIN_FILENO);
  const int input = ::open((dir.path() / "input").c_str(), O_RDONLY);
  ::dup2(input, STDIN_FILENO);
  ::close(input);
  const Finished finished = run(child({"stdin"}), 10s);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  struct stat st = {};
  ASSERT_EQ(::stat((dir.path() / "input").c_str(), &st), 0);
  // Device and inode together identify the file, so a match means the child's descriptor 0 is the
  // very file opened here.
  EXPECT_EQ(finished.out, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
}

// A service in a terminal session: the child, in its own process group, reads the shared
// terminal. It must get an error at once rather than be stopped until its time-out.
TEST(Run, ChildReadingTheTerminalIsNotStopped) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process itself.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // The session is set up in a forked process: setsid fails for a process group leader, and the
  // test process must keep its own session.
  const pid_t session = ::fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) ::_exit(3);
    ::dup2(tty, STDIN_FILENO);
    // Each path leaves through _exit, so the forked copy never goes on into the remaining tests.
    // The code carries the result: 0 when run() returned, 1 on time-out, 2 on another exception, 3
    // when the terminal did not open.
    try {
      run(child({"stdin-read"}), 3s);
      ::_exit(0);
    } catch (const TimedOut&) {
      ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(session, &status, 0), session);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child was stopped and timed out";
}

TEST(Run, ManyThreadsRunChildrenAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; wrong may be a
    // reference since all threads are joined before it goes away.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        // Each run has its own tag, such as "3/17", so output that strayed between concurrent runs
        // is noticed.
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        const Finished finished = run(child({"args", tag}), 20s);
        if (finished.out != tag + '\0' || finished.exit_status != 0) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(no_children_left());
}

TEST(UnsetSearchPath, MeansTheSystemsDefaultPath) {
  const char* saved = std::getenv("PATH");
  // Copied because changing the environment may invalidate the pointer that getenv returned.
  const std::string kept = saved ? saved : "";
  ::unsetenv("PATH");
  const std::string unset = dara::proc::search_path();
  if (saved) ::setenv("PATH", kept.c_str(), 1);
  EXPECT_NE(unset.find("/bin"), std::string::npos) << unset;
  EXPECT_TRUE(dara::proc::find_in_path("sh", unset, false)) << unset;
}

}  // namespace
