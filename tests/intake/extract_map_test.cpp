// Extraction and layout recognition on archives built by the tests themselves.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "map_intake.h"
#include "sample_archives.h"
#include "test_support.h"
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

// Everything below `root`, as relative paths; folders end in "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    paths.insert(entry.symlink_status().type() == fs::file_type::directory ? rel + "/" : rel);
  }
  return paths;
}

// The error code extract_map raises, or "" when it returns.
std::string error_of(const fs::path& zip, const fs::path& dest,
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
  explicit Push(const std::string& bytes) { write_file(zip, bytes); }
  TempDir dir;
  fs::path zip = dir.path() / "map.zip";
  fs::path dest = dir.path() / "m";
};

class SampleArchiveTest : public ::testing::TestWithParam<test::SampleArchive> {};

TEST_P(SampleArchiveTest, HasItsOutcomeAndWritesOnlyInsideDest) {
  const test::SampleArchive& sample = GetParam();
  Push push(sample.bytes);
  if (sample.error.empty()) {
    const ExtractedMap map = extract_map(push.zip, push.dest, test::SAMPLE_UPLOAD_NAME);
    EXPECT_EQ(map.folder, sample.folder.empty() ? push.dest : push.dest / sample.folder);
    EXPECT_EQ(map.name, sample.name);
  } else {
    EXPECT_EQ(error_of(push.zip, push.dest, test::SAMPLE_UPLOAD_NAME), sample.error);
  }
  for (const std::string& path : tree(push.dir.path())) {
    EXPECT_TRUE(path == "map.zip" || path.starts_with("m/")) << path;
    EXPECT_FALSE(fs::is_symlink(push.dir.path() / path)) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, SampleArchiveTest, ::testing::ValuesIn(test::sample_archives()),
                         [](const auto& sample_info) { return sample_info.param.label; });

TEST(ExtractMap, RootLayoutKeepsEverythingTheArchiveHeld) {
  Push push(test::sample("root_beside_subfolder").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(tree(push.dest),
            (std::set<std::string>{"Extra/", "Extra/Info.dat", "Info.dat", "song.egg"}));
  EXPECT_EQ(read_file(push.dest / "song.egg"), std::string(3000, 'n'));
}

TEST(ExtractMap, HostileNamesLandInsideDest) {
  Push push(test::sample("hostile_names").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(tree(push.dest),
            (std::set<std::string>{"Info.dat", "escaped.txt", "a/", "a/b/", "a/b/c.txt",
                                   "C:\\win.txt", "\\\\server\\share\\unc.txt"}));
}

TEST(ExtractMap, LaterMemberReplacesEarlierFile) {
  Push push(test::sample("duplicate_member").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(read_file(push.dest / "Info.dat"), "second");
}

TEST(ExtractMap, LinkAttributesStillGiveARegularFile) {
  Push push(test::sample("symlink_attributes").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(fs::symlink_status(push.dest / "Info.dat").type(), fs::file_type::regular);
  EXPECT_EQ(read_file(push.dest / "Info.dat"), "/etc/passwd");
}

TEST(ExtractMap, DataDescriptorMembersAreReadFromTheCentralDirectory) {
  Push push(test::sample("data_descriptor").bytes);
  extract_map(push.zip, push.dest, "x.zip");
  EXPECT_EQ(read_file(push.dest / "Song" / "Info.dat"), "{\"_songName\":\"Streamed\"}");
  EXPECT_EQ(read_file(push.dest / "Song" / "song.egg"), std::string(3000, 'n'));
}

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
    test::ZipMember big = file(deflate ? "Song/big.deflated" : "Song/big.stored",
                               patterned(3 * 1024 * 1024 + 12345, deflate ? 1 : 2));
    big.deflate = deflate;
    members.push_back(big);
    for (unsigned i = 0; i < 200; ++i) {
      members.push_back(file("Song/small/" + std::to_string(i + (deflate ? 200 : 0)),
                             patterned(1000 + i * 7, i)));
    }
  }
  Push push(build_zip(members));
  extract_map(push.zip, push.dest, "x.zip");
  for (const test::ZipMember& m : members) {
    EXPECT_TRUE(read_file(push.dest / m.name) == m.data) << m.name;
  }
}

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

TEST(ExtractMap, MembersWrittenBeforeAFailureStay) {
  Push push(test::sample("crc_mismatch").bytes);
  EXPECT_EQ(error_of(push.zip, push.dest), "bad_zip");
  EXPECT_EQ(read_file(push.dest / "Song" / "a.txt"), "x");
}

TEST(ExtractMap, ArchiveThatCannotBeReadIsBadZip) {
  TempDir dir;
  EXPECT_EQ(error_of(dir.path() / "missing.zip", dir.path() / "m"), "bad_zip");
  EXPECT_EQ(error_of(dir.path(), dir.path() / "m"), "bad_zip");
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
}

TEST(ExtractMap, EveryTruncationIsBadZip) {
  const std::string whole =
      build_zip({file("Song/Info.dat", "{}"), file("Song/song.egg", "audio bytes")});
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
  const std::size_t name_length_field = layout.local_header_offsets[1] + 26;
  for (const std::size_t offset : {name_length_field, layout.central_directory_offset}) {
    std::string damaged = layout.bytes;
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
    fs::create_directories(push.dest);
    fs::create_symlink(c.target, push.dest / c.planted);
    EXPECT_EQ(error_of(push.zip, push.dest), "bad_zip") << c.member;
  }
  EXPECT_EQ(tree(outside.path()), (std::set<std::string>{"target.dat"}));
  EXPECT_EQ(read_file(outside.path() / "target.dat"), "untouched");
}

// Lowers the file-size limit for the scope; a write past it then fails with EFBIG.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_{};
};

test::ZipMember zeros(std::size_t size) {
  test::ZipMember m = file("Song/song.egg", std::string(size, '\0'));
  m.deflate = true;
  return m;
}

TEST(ExtractMap, WriteFailureIsBadZip) {
  Push push(build_zip({file("Song/Info.dat"), zeros(4 << 20)}));
  std::string error;
  {
    const ScopedFileSizeLimit limit(1 << 20);
    error = error_of(push.zip, push.dest);
  }
  EXPECT_EQ(error, "bad_zip");
  EXPECT_TRUE(fs::exists(push.dest / "Song" / "Info.dat"));
}

// A real full disk: a 1 MiB tmpfs in a mount namespace of a child process, where the
// machine allows one (root with CAP_SYS_ADMIN).
TEST(ExtractMap, FullDiskIsBadZip) {
  Push push(build_zip({file("Song/Info.dat"), zeros(4 << 20)}));
  const fs::path disk = push.dir.path() / "disk";
  fs::create_directories(disk);
  constexpr int unavailable = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(unavailable);
    }
    _exit(error_of(push.zip, disk / "m") == "bad_zip" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == unavailable) GTEST_SKIP() << "no private tmpfs mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
      fs::create_directories(dir.path() / c.entry);
    } else {
      write_file(dir.path() / c.entry, "{}");
    }
    EXPECT_EQ(has_info(dir.path()), c.expected) << c.entry;
  }
}

}  // namespace
}  // namespace dara::intake
