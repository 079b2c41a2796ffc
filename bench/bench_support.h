// Small pieces the benchmark programs share: starting children, a bare HTTP/1.1 GET, and
// the median.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dara::bench {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since);

// Starts argv[0] (a path) with posix_spawn; its standard output and error go to /dev/null
// when `quiet`. Exits the benchmark with a message when the program cannot be started.
pid_t spawn(const std::vector<std::string>& argv, bool quiet);

// Runs argv to its end with both outputs captured, as a caller of adb would. Returns the
// exit status; the output goes to `out` (standard output and error together).
int run_captured(const std::vector<std::string>& argv, std::string& out);

// SIGTERM, then SIGKILL after `grace`; always reaps.
void stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// A TCP connection to 127.0.0.1:`port` without Nagle's delay; -1 when none could be made.
int connect_loopback(int port);

// Everything `fd` receives until the peer ends the connection.
std::string receive_all(int fd);

// One GET on a fresh connection to 127.0.0.1:`port`, read to the end. Returns the status
// code, or -1 when no connection could be made or no answer came.
int http_get(int port, const std::string& path, std::string* body = nullptr);

double median(std::vector<double> values);

}  // namespace dara::bench
