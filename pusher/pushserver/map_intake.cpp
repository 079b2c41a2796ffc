// Unpacking a map archive into a folder and recognising its layout.
#include "map_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace dara::intake {
namespace {

// Member data passes through this one buffer, so memory stays flat whatever the member size.
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{1} << 20;

[[noreturn]] void fail_bad_zip() {
  throw MapError("bad_zip");
}

struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct MemberClose {
  void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using Member = std::unique_ptr<zip_file_t, MemberClose>;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting failure: a write error may only show at close.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_ = -1;
};

Archive open_archive(const fs::path& zip_path) {
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) fail_bad_zip();
  return Archive(archive);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_bad_zip();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::string join_components(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

// Writes members below `dest`, creating `dest` only when the first member needs it.
// Paths are relative to a descriptor of `dest`, and no link is ever followed or created at
// the last component, so nothing lands outside `dest`.
class Extractor {
 public:
  explicit Extractor(fs::path dest)
      : dest_(std::move(dest)), buffer_(std::make_unique<char[]>(COPY_BUFFER_SIZE)) {}

  bool created_dest() const { return dest_fd_.get() >= 0; }

  void extract(zip_t* archive, zip_uint64_t index) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    if (raw_name == nullptr) fail_bad_zip();
    const std::string_view name(raw_name);
    const std::string path = join_components(member_components(name, HOST));
    if (name.ends_with('/')) {
      make_folder(path);
      return;
    }
    // Opened before the output file, so a member the reader refuses leaves no empty file.
    Member member(zip_fopen_index(archive, index, 0));
    if (!member) fail_bad_zip();
    if (path.empty()) {
      // Nowhere to put it: `dest` itself is never replaced by a file. Its data is still read
      // to the end so that a damaged member is noticed like any other.
      copy(member.get(), -1);
      return;
    }
    make_parent_folders(path);
    FileDescriptor out(::openat(dest_fd(), path.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) fail_bad_zip();
    copy(member.get(), out.get());
    if (!out.close()) fail_bad_zip();
  }

 private:
  int dest_fd() {
    if (dest_fd_.get() < 0) {
      std::error_code error;
      fs::create_directories(dest_, error);
      if (error) fail_bad_zip();
      dest_fd_ = FileDescriptor(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dest_fd_.get() < 0) fail_bad_zip();
    }
    return dest_fd_.get();
  }

  // Creates `path` (relative to dest) and its parents, each at most once per extraction.
  void make_folder(const std::string& path) {
    const int base = dest_fd();
    if (path.empty() || made_.contains(path)) return;
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
      std::string prefix = path.substr(0, end);
      if (!made_.contains(prefix)) {
        make_one_folder(base, prefix);
        made_.insert(std::move(prefix));
      }
      if (end == std::string::npos) return;
    }
  }

  void make_parent_folders(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    make_folder(slash == std::string::npos ? std::string() : path.substr(0, slash));
  }

  static void make_one_folder(int base, const std::string& path) {
    if (::mkdirat(base, path.c_str(), 0755) == 0) return;
    struct stat info {};
    // Something already stands there: only a real folder will do, never a file or a link.
    if (errno != EEXIST || ::fstatat(base, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      fail_bad_zip();
    }
  }

  // Streams the member's data to `out` (or nowhere when `out` is -1). libzip checks the
  // CRC-32 when the data is read to its end and reports a mismatch as a read failure.
  void copy(zip_file_t* member, int out) {
    for (;;) {
      const zip_int64_t got = zip_fread(member, buffer_.get(), COPY_BUFFER_SIZE);
      if (got < 0) fail_bad_zip();
      if (got == 0) return;
      if (out >= 0) write_all(out, buffer_.get(), static_cast<std::size_t>(got));
    }
  }

  fs::path dest_;
  FileDescriptor dest_fd_;
  std::unordered_set<std::string> made_;
  std::unique_ptr<char[]> buffer_;
};

bool is_info_name(std::string_view name) {
  constexpr std::string_view info = "info.dat";
  if (name.size() != info.size()) return false;
  for (std::size_t i = 0; i < info.size(); ++i) {
    const char c = name[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != info[i]) return false;
  }
  return true;
}

}  // namespace

bool has_info(const fs::path& d) {
  for (const fs::directory_entry& entry : fs::directory_iterator(d)) {
    if (is_info_name(entry.path().filename().native()) &&
        entry.symlink_status().type() == fs::file_type::regular) {
      return true;
    }
  }
  return false;
}

ExtractedMap extract_map(const fs::path& zip_path, const fs::path& dest,
                         std::string_view fallback_name) {
  bool dest_created = false;
  {
    const Archive archive = open_archive(zip_path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) fail_bad_zip();
    Extractor extractor(dest);
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
      extractor.extract(archive.get(), index);
    }
    dest_created = extractor.created_dest();
  }
  // A destination that no member needed was never created and holds nothing.
  if (!dest_created) throw MapError("no_info");

  if (has_info(dest)) {
    const std::string source =
        fallback_name.empty() ? zip_path.string() : std::string(fallback_name);
    return {dest, root_map_name(source, HOST)};
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dest)) {
    if (entry.symlink_status().type() == fs::file_type::directory) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());  // byte order, which is code-point order for UTF-8
  for (const std::string& name : names) {
    if (has_info(dest / name)) return {dest / name, clean_name(name)};
  }
  throw MapError("no_info");
}

}  // namespace dara::intake
