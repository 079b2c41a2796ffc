// GET /api/quest/status against the work it stands for: the same adb command lines run
// directly (the device listing, the model query, one folder probe) plus one static GET.
// Rounds alternate which side goes first; prints the medians in milliseconds.
//   dara-bench-status ADB PORT ROUNDS [SERIAL]
// SERIAL is the device the service names in every later command (by default the one the
// bench's stand-in adb lists).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace dara::bench;

constexpr int WARM_UP_ROUNDS = 20;
const std::string STAND_IN_SERIAL = "2G0YC1ZF8B0000";
const std::string PROBE =
    "[ -d \"/sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels\" ] && echo yes";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dara-bench-status: %s\n", what);
  std::exit(1);
}

double status_request(int port) {
  const auto start = Clock::now();
  std::string body;
  const int status = http_get(port, "/api/quest/status", &body);
  const double ms = elapsed_ms(start);
  if (status != 200 || body.find("\"ok\"") == std::string::npos) fail("the status is not \"ok\"");
  return ms;
}

double direct_commands(const std::string& adb, const std::string& serial, int port) {
  std::string out;
  const auto start = Clock::now();
  run_captured({adb, "devices"}, out);
  const bool listed = out.find("\tdevice") != std::string::npos;
  run_captured({adb, "-s", serial, "shell", "getprop", "ro.product.model"}, out);
  run_captured({adb, "-s", serial, "shell", PROBE}, out);
  const bool found = out.find("yes") != std::string::npos;
  const int status = http_get(port, "/static/app.css");
  const double ms = elapsed_ms(start);
  if (!listed || !found || status != 200) fail("the direct commands did not answer as expected");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: dara-bench-status ADB PORT ROUNDS [SERIAL]\n");
    return 2;
  }
  const std::string adb = argv[1];
  const int port = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const std::string serial = argc == 5 ? argv[4] : STAND_IN_SERIAL;
  std::vector<double> service, direct;
  for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = status_request(port);
      b = direct_commands(adb, serial, port);
    } else {
      b = direct_commands(adb, serial, port);
      a = status_request(port);
    }
    if (round < 0) continue;
    service.push_back(a);
    direct.push_back(b);
  }
  std::printf("status_ms %.4f\ndirect_ms %.4f\n", median(service), median(direct));
  return 0;
}
