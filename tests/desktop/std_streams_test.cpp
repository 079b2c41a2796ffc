/*
 * Runs the probe program with stdout, stderr or both closed and checks where its two lines end up.
 * run_probe spawns it and returns its exit status; the tests then compare the log with a file that
 * plays the console, both in a fresh TempDir. They also check that runs append, that the log is
 * private to its owner, and that a symbolic link in the log's place is refused.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dara::test::TempDir;

// Runs the probe with the given standard streams closed; stdout/stderr that stay open go to
// `console`. Returns the exit status.
int run_probe(const fs::path& log, bool close_out, bool close_err, const fs::path& console) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The actions run in the order added: 2 must be copied from 1 before either is closed, or
  // closing stdout alone would leave stderr without the console file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (close_out) posix_spawn_file_actions_addclose(&actions, 1);
  if (close_err) posix_spawn_file_actions_addclose(&actions, 2);
  // argv needs writable strings, so the arguments are copied into locals that outlive the spawn
  // call.
  std::string probe = STREAM_PROBE;
  std::string log_arg = log.string();
  char* argv[] = {probe.data(), log_arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A probe killed by a signal gives -1, which no real exit status equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_or_empty(const fs::path& p) {
  return fs::exists(p) ? dara::test::read_file(p) : std::string();
}

struct StreamCase {
  bool close_out, close_err;
  const char* in_log;
  const char* on_console;
};

TEST(MissingStreams, GoToTheLogFileOnly) {
  for (const StreamCase& c : {StreamCase{false, false, "", "to stdout\nto stderr\n"},
                              StreamCase{false, true, "to stderr\n", "to stdout\n"},
                              StreamCase{true, false, "to stdout\n", "to stderr\n"},
                              StreamCase{true, true, "to stdout\nto stderr\n", ""}}) {
    TempDir dir;
    const fs::path log = dir.path() / "cubelathe-dara.log";
    ASSERT_EQ(run_probe(log, c.close_out, c.close_err, dir.path() / "console"), 0);
    EXPECT_EQ(read_or_empty(log), c.in_log) << c.close_out << c.close_err;
    EXPECT_EQ(read_or_empty(dir.path() / "console"), c.on_console) << c.close_out << c.close_err;
    // read_or_empty gives "" for an empty log as well as for none, so absence needs its own check.
    if (!c.close_out && !c.close_err) {
      EXPECT_FALSE(fs::exists(log)) << "no log with a console";
    }
  }
}

TEST(MissingStreams, AppendAcrossRunsToAPrivateFile) {
  TempDir dir;
  const fs::path log = dir.path() / "cubelathe-dara.log";
  ASSERT_EQ(run_probe(log, true, true, dir.path() / "console"), 0);
  ASSERT_EQ(run_probe(log, true, true, dir.path() / "console"), 0);
  EXPECT_EQ(dara::test::read_file(log), "to stdout\nto stderr\nto stdout\nto stderr\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MissingStreams, NeverWriteThroughAPlantedLink) {
  TempDir dir;
  const fs::path target = dir.path() / "victim";
  dara::test::write_file(target, "keep\n");
  const fs::path log = dir.path() / "cubelathe-dara.log";
  fs::create_symlink(target, log);
  // The probe exits with 3 when redirect_missing_streams throws, before it prints anything.
  EXPECT_NE(run_probe(log, true, true, dir.path() / "console"), 0) << "start-up fails";
  EXPECT_EQ(dara::test::read_file(target), "keep\n");
}

}  // namespace
