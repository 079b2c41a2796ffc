// Installs the log file for missing standard streams, then writes one line to each stream.
#include <cstdio>
#include <exception>

#include "std_streams.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    dara::platform::redirect_missing_streams(argv[1]);
  } catch (const std::exception&) {
    return 3;
  }
  std::printf("to stdout\n");
  std::fflush(stdout);  // keep the two lines in order when both share a file
  std::fprintf(stderr, "to stderr\n");
  return 0;
}
