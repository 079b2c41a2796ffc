// Exec of the server-only entry to its first answer at "/": starts the program, asks
// 127.0.0.1:PORT for "/" again and again until a 200 comes back, and stops the program.
// Prints the median in milliseconds.
//   dara-bench-startup PORT RUNS PROGRAM [ARG...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace dara::bench;

constexpr int WARM_UP_RUNS = 3;
constexpr double GIVE_UP_MS = 5000;

// The port stays taken for a moment after a stop; the next run waits until nobody answers.
void wait_port_free(int port) {
  while (http_get(port, "/") != -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double one_start(const std::vector<std::string>& program, int port) {
  wait_port_free(port);
  const auto start = Clock::now();
  const pid_t pid = spawn(program, true);
  double ms = 0;
  for (;;) {
    const int status = http_get(port, "/");
    ms = elapsed_ms(start);
    if (status == 200) break;
    if (ms > GIVE_UP_MS) {
      stop(pid);
      std::fprintf(stderr, "dara-bench-startup: no answer at / within %.0f ms\n", GIVE_UP_MS);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  stop(pid);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dara-bench-startup PORT RUNS PROGRAM [ARG...]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int runs = std::atoi(argv[2]);
  const std::vector<std::string> program(argv + 3, argv + argc);
  std::vector<double> times;
  for (int run = -WARM_UP_RUNS; run < runs; ++run) {
    const double ms = one_start(program, port);
    if (run >= 0) times.push_back(ms);
  }
  std::printf("startup_ms %.4f\n", median(times));
  return 0;
}
