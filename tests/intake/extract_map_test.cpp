// Extraction and layout recognition on archives built by the tests themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "map_intake.h"
#include "sample_archives.h"
#include "extract_support.h"
#include "test_support.h"
#include "utf8_path.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace dara::intake {
namespace {

using test::build_zip;
using test::file;
using test::folder;
using test::read_file;
using test::TempDir;
using test::write_file;

// Everything below `root`, as relative UTF-8 paths with "/" between components; folders end
// in "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::u8string generic = fs::relative(entry.path(), root).generic_u8string();
    const std::string rel(generic.begin(), generic.end());
    // symlink_status looks at the entry itself, so a link to a folder is listed without the "/"
    // and cannot pass for a real folder.
    paths.insert(entry.symlink_status().type() == fs::file_type::directory ? rel + "/" : rel);
  }
  return paths;
}

class SampleArchiveTest : public ::testing::TestWithParam<test::SampleArchive> {};

// The samples whose folder and name differ on a Windows host, whose member rules turn the
// characters it refuses in names into "_".
const std::map<std::string, std::pair<std::string, std::string>> WINDOWS_OUTCOMES = {
    {"name_needs_cleaning", {"My_Map_ $x", "My_Map_ x"}},
};

// A sample carries either an expected error or an expected folder and name. The walk at the end
// runs in both cases, so a failed extraction must also have kept its files inside dest.
TEST_P(SampleArchiveTest, HasItsOutcomeAndWritesOnlyInsideDest) {
  const test::SampleArchive& sample = GetParam();
  Push push(sample.bytes);
  if (sample.error.empty()) {
    // Copies, not references, so that the Windows outcome can replace them below.
    auto [folder, name] = std::pair(sample.folder, sample.name);
    if (const auto other = WINDOWS_OUTCOMES.find(sample.label);
        HOST == HostKind::windows && other != WINDOWS_OUTCOMES.end()) {
      std::tie(folder, name) = other->second;
    }
    const ExtractedMap map = extract_map(push.zip, push.dest, test::SAMPLE_UPLOAD_NAME);
    // An empty folder means the map lies directly in dest. Joining an empty path would add a
    // trailing separator and make the comparison fail.
    EXPECT_EQ(map.folder, folder.empty() ? push.dest : push.dest / path_from_utf8(folder));
    EXPECT_EQ(map.name, name);
  } else {
    EXPECT_EQ(error_of(push.zip, push.dest, test::SAMPLE_UPLOAD_NAME), sample.error);
  }
  // Starts one level above dest, so a member that climbed out of "m" would show up here beside the
  // archive.
  for (const std::string& path : tree(push.dir.path())) {
    EXPECT_TRUE(path == "map.zip" || path.starts_with("m/")) << path;
    EXPECT_FALSE(fs::is_symlink(push.dir.path() / path_from_utf8(path))) << path;
  }
}

// The label becomes part of the test name, so labels must be unique and hold only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Catalogue, SampleArchiveTest, ::testing::ValuesIn(test::sample_archives()),
                         [](const auto& sample_info) { return sample_info.param.label; });

TEST(ExtractMap, RootLayoutKeepsEverythingTheArchiveHeld) {
  Push push(test::sample("root_beside_subfolder").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  // Extra/ has an Info.dat of its own, yet it is neither chosen as the map nor left out.
  EXPECT_EQ(tree(push.dest),
            (std::set<std::string>{"Extra/", "Extra/Info.dat", "Info.dat", "song.egg"}));
  EXPECT_EQ(read_file(push.dest / "song.egg"), std::string(3000, 'n'));
}

TEST(ExtractMap, HostileNamesLandInsideDest) {
  Push push(test::sample("hostile_names").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  // On Windows "\\" separates too, and drive and share prefixes are dropped.
  const std::set<std::string> odd_names = HOST == HostKind::windows
                                              ? std::set<std::string>{"win.txt", "unc.txt"}
                                              : std::set<std::string>{"C:\\win.txt",
                                                                      "\\\\server\\share\\unc.txt"};
  std::set<std::string> expected = {"Info.dat", "escaped.txt", "a/", "a/b/", "a/b/c.txt"};
  expected.insert(odd_names.begin(), odd_names.end());
  // Comparing the whole tree also catches stray folders that a hostile name might have created.
  EXPECT_EQ(tree(push.dest), expected);
}

TEST(ExtractMap, LaterMemberReplacesEarlierFile) {
  Push push(test::sample("duplicate_member").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(read_file(push.dest / "Info.dat"), "second");
}

TEST(ExtractMap, LinkAttributesStillGiveARegularFile) {
  Push push(test::sample("symlink_attributes").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  // The text meant as the link's target is simply the file's content, and symlink_status would
  // reveal a link where fs::exists would follow it.
  EXPECT_EQ(fs::symlink_status(push.dest / "Info.dat").type(), fs::file_type::regular);
  EXPECT_EQ(read_file(push.dest / "Info.dat"), "/etc/passwd");
}

// A streamed member has its sizes after its data, so a reader relying on the local header would
// not know how much to read.
TEST(ExtractMap, DataDescriptorMembersAreReadFromTheCentralDirectory) {
  Push push(test::sample("data_descriptor").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(read_file(push.dest / "Song" / "Info.dat"), "{\"_songName\":\"Streamed\"}");
  EXPECT_EQ(read_file(push.dest / "Song" / "song.egg"), std::string(3000, 'n'));
}

// Gives neighbouring bytes different values, so lost or shifted data shows up. With seed 1 the
// first two are 7919 >> 5 = 247 and 15838 >> 5 = 494, cut to 238. Another seed starts elsewhere in
// the same sequence.
std::string patterned(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(((i + seed) * 7919) >> 5);
  return data;
}

// Members larger than the copy buffer, stored and deflated, and many small members whose
// headers and data straddle the boundaries of the archive's read-ahead buffer.
TEST(ExtractMap, EveryMemberIsWrittenWholeWhateverItsSize) {
  std::vector<test::ZipMember> members = {file("Song/Info.dat")};
  for (const bool deflate : {false, true}) {
    // The size, 3158073 bytes, is odd, so copying in blocks of a power of two ends with a partial
    // block.
    test::ZipMember big = file(deflate ? "Song/big.deflated" : "Song/big.stored",
                               patterned(3 * 1024 * 1024 + 12345, deflate ? 1 : 2));
    big.deflate = deflate;
    members.push_back(big);
    for (unsigned i = 0; i < 200; ++i) {
      // The first round uses the names 0 to 199 and the second 200 to 399, so no member replaces
      // another. Sizes grow from 1000 to 2393 bytes, which keeps moving the point where the
      // headers fall.
      members.push_back(file("Song/small/" + std::to_string(i + (deflate ? 200 : 0)),
                             patterned(1000 + i * 7, i)));
    }
  }
  Push push(build_zip(members));
  extract_map(push.zip, push.dest, "x.zip");
  for (const test::ZipMember& m : members) {
    // EXPECT_TRUE keeps a failure from printing megabytes of data, as EXPECT_EQ would.
    EXPECT_TRUE(read_file(push.dest / path_from_utf8(m.name)) == m.data) << m.name;
  }
}

// The fallback loses its folder and extension, and an empty one gives way to the stem of map.zip.
// A name that is blank after that, as in " .zip", becomes "CustomMap". The calls share one dest,
// so the later ones also extract over an existing Info.dat.
TEST(ExtractMap, RootNameComesFromFallbackOrElseFromTheArchivePath) {
  Push push(build_zip({file("Info.dat")}));
  EXPECT_EQ(extract_map(push.zip, push.dest, "maps/My Song.zip").name, "My Song");
  EXPECT_EQ(extract_map(push.zip, push.dest, "").name, "map");
  EXPECT_EQ(extract_map(push.zip, push.dest).name, "map");
  EXPECT_EQ(extract_map(push.zip, push.dest, " .zip").name, "CustomMap");
}

TEST(ExtractMap, CreatesDestAndItsParents) {
  Push push(build_zip({file("Song/Info.dat")}));
  const fs::path dest = push.dir.path() / "deep" / "er" / "m";
  EXPECT_EQ(extract_map(push.zip, dest, "x.zip").folder, dest / "Song");
}

// Extraction does not roll back, so files found in dest are no sign that it succeeded.
TEST(ExtractMap, MembersWrittenBeforeAFailureStay) {
  Push push(test::sample("crc_mismatch").bytes);
  EXPECT_EQ(error_of(push.zip, push.dest), "bad_zip");
  EXPECT_EQ(read_file(push.dest / "Song" / "a.txt"), "x");
}

TEST(ExtractMap, ArchiveThatCannotBeReadIsBadZip) {
  TempDir dir;
  EXPECT_EQ(error_of(dir.path() / "missing.zip", dir.path() / "m"), "bad_zip");
  // A folder given as the archive must fail the same way as a missing file.
  EXPECT_EQ(error_of(dir.path(), dir.path() / "m"), "bad_zip");
  // Neither failure got as far as creating dest.
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
}

TEST(ExtractMap, EveryTruncationIsBadZip) {
  const std::string whole =
      build_zip({file("Song/Info.dat", "{}"), file("Song/song.egg", "audio bytes")});
  // Runs from an empty file to one that lacks just its last byte. A ZIP archive ends with the
  // record that locates the central directory, so even the shortest cut damages it.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    Push push(whole.substr(0, size));
    EXPECT_EQ(error_of(push.zip, push.dest), "bad_zip") << "cut at " << size;
  }
}

// The reader takes each member's place from the central directory and only the name and
// extra-field lengths from its local header; damage there misplaces the data.
TEST(ExtractMap, DamagedHeadersAreBadZip) {
  const test::ZipLayout layout =
      test::build_zip_layout({file("Info.dat", "{}"), file("b.txt", "some member data")});
  // The second member's name length sits 26 bytes into its local header.
  const std::size_t name_length_field = layout.local_header_offsets[1] + 26;
  for (const std::size_t offset : {name_length_field, layout.central_directory_offset}) {
    // A fresh copy for each offset keeps the two kinds of damage apart.
    std::string damaged = layout.bytes;
    // For "b.txt" the length goes from 5 to 8, so its data is read from 3 bytes too late. At the
    // other offset the same change spoils the signature of the first central directory entry.
    damaged[offset] = static_cast<char>(damaged[offset] + 3);
    Push push(damaged);
    EXPECT_EQ(error_of(push.zip, push.dest), "bad_zip") << "damaged at " << offset;
  }
}

TEST(ExtractMap, PlantedLinksAreNeverFollowed) {
  TempDir outside;
  write_file(outside.path() / "target.dat", "untouched");
  const struct {
    const char* planted;
    fs::path target;
    const char* member;
  } cases[] = {
      {"Info.dat", outside.path() / "target.dat", "Info.dat"},  // a file over a link to a file
      {"Song", outside.path(), "Song/Info.dat"},                // a member below a link to a folder
  };
  for (const auto& c : cases) {
    Push push(build_zip({file(c.member, "payload")}));
    // dest has to exist beforehand to hold the link that extraction will run into.
    fs::create_directories(push.dest);
    if (!test::make_link(c.target, push.dest / c.planted)) {
      GTEST_SKIP() << "this host makes no symbolic links";
    }
    EXPECT_EQ(error_of(push.zip, push.dest), "bad_zip") << c.member;
  }
  // Proves that the second case created no Info.dat through the folder link; the content check
  // below covers the file link.
  EXPECT_EQ(tree(outside.path()), (std::set<std::string>{"target.dat"}));
  EXPECT_EQ(read_file(outside.path() / "target.dat"), "untouched");
}

TEST(HasInfo, FoldsOnlyAsciiLettersAndCountsOnlyRegularFiles) {
  const struct {
    std::string entry;
    bool is_folder;
    bool expected;
  } cases[] = {
      {"info.dat", false, true},
      {"iNfO.DaT", false, true},
      {"Info.dat", true, false},
      {"info.dat.bak", false, false},
      {"\xef\xbc\xa9nfo.dat", false, false},  // full-width I is not folded
      {"info.da", false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.is_folder) {
      fs::create_directories(dir.path() / path_from_utf8(c.entry));
    } else {
      write_file(dir.path() / path_from_utf8(c.entry), "{}");
    }
    // The folder named Info.dat is the case where a match on the name alone would give the wrong
    // answer.
    EXPECT_EQ(has_info(dir.path()), c.expected) << c.entry;
  }
}

}  // namespace
}  // namespace dara::intake
