// Writes every sample archive of the intake tests into the folder given as the argument,
// one file per archive, as the starting corpus of the extract fuzzer.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sample_archives.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  for (const dara::test::SampleArchive& sample : dara::test::sample_archives()) {
    std::ofstream out(folder / (sample.label + ".zip"), std::ios::binary | std::ios::trunc);
    out.write(sample.bytes.data(), static_cast<std::streamsize>(sample.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", sample.label.c_str());
      return 1;
    }
  }
  return 0;
}
