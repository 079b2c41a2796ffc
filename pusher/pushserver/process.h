// Running a child program: argument vector, no shell, captured output, bounded wait.
// One implementation file per host OS (process_posix.cpp, process_win.cpp).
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

// The program could not be started (missing, not executable, resources exhausted).
struct StartFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts argv[0] (a path, not looked up on PATH) with argv, standard input shared with this
// process, standard output and error captured through pipes and read concurrently. No
// descriptor of this process other than the three standard ones reaches the child. Waits for
// the child and both pipes to end, at most `timeout`; past it, kills the child, reaps it and
// throws TimedOut.
Finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Looks `name` up in a PATH-style list by the host kind's rules (POSIX: ':' separators and an
// executable regular file; Windows: ';' separators, PATHEXT-style suffixes ".com;.exe;.bat;.cmd"
// tried after the bare name). Pure apart from the file-system look-ups.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_list,
                                                  bool windows_rules);

}  // namespace dara::proc
