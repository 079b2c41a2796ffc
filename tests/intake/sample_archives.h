// A catalogue of map archives with the outcome that extracting each must have. The tests
// check every one, and the fuzzer starts from the same archives.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dara::test {

// Upload name that root-layout samples are extracted under.
inline constexpr const char* SAMPLE_UPLOAD_NAME = "Upload.zip";

struct SampleArchive {
  std::string label;
  std::string bytes;
  std::string error;   // "bad_zip" or "no_info"; empty when extraction succeeds
  std::string folder;  // the map folder, relative to dest ("" for dest itself)
  std::string name;    // the map's cleaned name
};

// Test failures name the sample instead of dumping its bytes.
inline void PrintTo(const SampleArchive& sample, std::ostream* out) {
  *out << sample.label;
}

const std::vector<SampleArchive>& sample_archives();

// The sample called `label`; throws when there is none.
const SampleArchive& sample(const std::string& label);

}  // namespace dara::test
