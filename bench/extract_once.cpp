// extract_map once, as its own process, so that it is timed like the unpackers beside it.
//   dara-bench-extract ZIP DEST [NAME]
#include <cstdio>

#include "map_intake.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: dara-bench-extract ZIP DEST [NAME]\n");
    return 2;
  }
  try {
    const auto map = dara::intake::extract_map(argv[1], argv[2], argc == 4 ? argv[3] : "");
    std::printf("%s\t%s\n", map.folder.c_str(), map.name.c_str());
  } catch (const dara::intake::MapError& e) {
    std::fprintf(stderr, "dara-bench-extract: %s\n", e.code.c_str());
    return 1;
  }
  return 0;
}
