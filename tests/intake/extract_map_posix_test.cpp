// Extraction failures that only a POSIX host can stage: a file-size limit and a full disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "extract_support.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace dara::intake {
namespace {

using test::build_zip;
using test::file;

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

}  // namespace
}  // namespace dara::intake
