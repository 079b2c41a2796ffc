// Feeds each input to extract_map as an archive, in a fresh folder, and checks that nothing
// was made outside the destination, that nothing inside it is a link, and that the outcome
// is a map folder inside it with a clean name or one of the two intake errors.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "map_intake.h"

namespace fs = std::filesystem;
using dara::intake::clean_name;
using dara::intake::extract_map;
using dara::intake::MapError;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "extract fuzzer: %s\n", what.c_str());
  std::abort();
}

fs::path make_work_folder() {
  std::string pattern = (fs::temp_directory_path() / "dara-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  return pattern;
}

void check_tree(const fs::path& work, const fs::path& zip, const fs::path& dest, std::size_t size) {
  for (const fs::directory_entry& entry : fs::directory_iterator(work)) {
    if (entry.path() != zip && entry.path() != dest) fail("outside dest: " + entry.path().string());
  }
  if (fs::file_size(zip) != size) fail("the archive changed");
  if (!fs::exists(fs::symlink_status(dest))) return;
  if (!fs::is_directory(fs::symlink_status(dest))) fail("dest is not a folder");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dest)) {
    const fs::file_type type = entry.symlink_status().type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) {
      fail("neither file nor folder: " + entry.path().string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A few input bytes can inflate to gigabytes; past this size a write fails (EFBIG), which
  // exercises the write-failure path instead of filling the disk.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = rlim_t{1} << 20;
  setrlimit(RLIMIT_FSIZE, &limit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path work = make_work_folder();
  const fs::path zip = work / "map.zip";
  const fs::path dest = work / "m";
  {
    std::ofstream out(zip, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write the archive");
  }
  try {
    const dara::intake::ExtractedMap map = extract_map(zip, dest, "Fuzz.zip");
    if (map.folder != dest && map.folder.parent_path() != dest) fail("map folder outside dest");
    if (!fs::is_directory(fs::symlink_status(map.folder))) fail("map folder is not a folder");
    if (map.name.empty() || clean_name(map.name) != map.name) fail("unclean name " + map.name);
  } catch (const MapError& e) {
    if (e.code != "bad_zip" && e.code != "no_info") fail("unknown code " + e.code);
  }
  check_tree(work, zip, dest, size);
  fs::remove_all(work);
  return 0;
}
