// What the extraction suites share: one push's folder and the error code of an extraction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "map_intake.h"
#include "test_support.h"

namespace dara::intake {

// The error code extract_map raises, or "" when it returns.
inline std::string error_of(const std::filesystem::path& zip, const std::filesystem::path& dest,
                            std::string_view fallback = "x.zip") {
  try {
    extract_map(zip, dest, fallback);
  } catch (const MapError& e) {
    return e.code;
  }
  return "";
}

// One push's temporary folder: the archive saved as map.zip, extraction into m.
struct Push {
  explicit Push(const std::string& bytes) { test::write_file(zip, bytes); }
  test::TempDir dir;
  std::filesystem::path zip = dir.path() / "map.zip";
  std::filesystem::path dest = dir.path() / "m";
};

}  // namespace dara::intake
