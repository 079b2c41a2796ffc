// Running a child program: argument vector, no shell, captured output, bounded wait.
// One implementation file per host OS (process_posix.cpp, process_win.cpp); the pure host
// rules (search path, Windows quoting) live in process_rules.cpp, built on every host.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dara::proc {

struct Finished {
  int exit_status = 0;  // the child's exit code; 128 + signal number when a signal ended it
  std::string out;      // raw bytes of standard output
  std::string err;      // raw bytes of standard error
};

// The child did not end within its time-out; it has been killed and reaped.
struct TimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The program could not be run: missing, not executable, or the system refused a resource
// needed to start it or to collect its output. Callers that decode the output raise it too
// when the output is not text they can read.
struct RunFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts argv[0] (a path, not looked up on PATH) with argv (UTF-8 text), standard input shared
// with this process, standard output and error captured through pipes and read concurrently.
// No descriptor of this process other than the three standard ones reaches the child. Waits
// for the child and both pipes to end, at most `timeout`; past it, kills the child, reaps it
// and throws TimedOut. Safe to call from many threads at once.
//
// POSIX: the child leads a process group of its own, and a time-out kills that whole group,
// so helpers it started and left in the group end with it. A normal end kills nothing: a
// daemon the child left behind (adb's server) lives on. From its own group the child cannot
// be stopped by the terminal: reading a terminal that is the shared standard input fails
// instead (for that, the first call makes this whole process ignore SIGTTIN and SIGTTOU,
// which children inherit). Windows: created with CREATE_NO_WINDOW; batch files are refused,
// since their arguments go through cmd.exe, which no quoting makes safe.
Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Ends every child that run() is waiting for (POSIX: its whole process group), and makes every
// later run() fail with RunFailed. For a process about to exit: no child it started goes on
// without it. Safe to call from any thread.
void end_all_children();

// The PATH of this process's environment as UTF-8 text; when it is unset, the host's default
// search path (POSIX: confstr(_CS_PATH)).
std::string search_path();

// Looks `name` up in a PATH-style list by the host kind's rules; an empty list finds nothing.
// Pure apart from the file-system look-ups.
//   POSIX: ':' separators, an empty entry meaning the current folder; the first executable
//   regular file wins.
//   Windows: ';' separators, empty entries skipped, double quotes around an entry removed; a
//   name without one of the suffixes ".com", ".exe", ".bat", ".cmd" is tried with each of
//   them in that order (a file without a suffix cannot be started there), a name with one
//   is tried as it is; the first regular file wins.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_list,
                                                  bool windows_rules);

// Joins an argument vector into one Windows command line that the C runtime (and
// CommandLineToArgvW) split back into the same arguments. Works on UTF-8 text: the rules
// concern only ASCII characters.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace dara::proc
