// Unpacking a map archive into a folder and recognising its layout.
#include "map_intake.h"

#include <libdeflate.h>
#include <zip.h>
// Input that zlib reads is declared const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ascii.h"
#include "files.h"
#include "utf8_path.h"

namespace fs = std::filesystem;

namespace dara::intake {
namespace {

// Member data passes through this one buffer, so memory stays flat whatever the member size.
// Larger buffers measured no faster, and writes of 1 MiB cost far more kernel time on
// multi-gigabyte members than writes of 128 KiB.
constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{128} << 10;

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
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }  // closes it too
};
using Member = std::unique_ptr<zip_file_t, MemberClose>;
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// Raw inflation of deflated member data, its state kept for the next member.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void restart() {
    if (inflateReset(&stream_) != Z_OK) fail_bad_zip();
    ended_ = false;
  }
  bool needs_input() const { return stream_.avail_in == 0; }
  bool ended() const { return ended_; }
  void give(const char* data, std::size_t size) {
    stream_.next_in = reinterpret_cast<const Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
  }
  // Inflates what it was given into `out`; returns the bytes produced.
  std::size_t inflate_into(char* out, std::size_t size) {
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(size);
    const int result = inflate(&stream_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      ended_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      fail_bad_zip();
    }
    return size - stream_.avail_out;
  }

 private:
  z_stream stream_{};
  bool ended_ = false;
};

// A stored member of this size or more is read in two parts, which libzip passes on without
// a check (a part of a member cannot be checked), so that it is checked here. Below it, the
// check costs less than opening a second part.
constexpr zip_uint64_t STORED_IN_PARTS_FROM = COPY_BUFFER_SIZE;

// One part of a member's data, opened for reading.
Source open_part(zip_t* archive, zip_uint64_t index, zip_uint64_t start, zip_uint64_t length) {
  Source part(zip_source_zip(archive, archive, index, 0, start, static_cast<zip_int64_t>(length)));
  if (!part || zip_source_open(part.get()) != 0) fail_bad_zip();
  return part;
}

// The content of one member, read to its end and checked against the central directory.
// Deflated members, most of a map, are read raw and inflated here, and large stored members
// are read in parts; both are checked here with libdeflate's CRC-32. zlib's, which libzip
// uses, runs at half its speed or less, and on large members that was a sixth of the
// unpacking time. libzip checks every other member itself.
class MemberContent {
 public:
  MemberContent(zip_t* archive, zip_uint64_t index, Inflater& inflater, char* input,
                std::size_t input_size)
      : inflater_(inflater), input_(input), input_size_(input_size) {
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0) fail_bad_zip();
    constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                    ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    const bool plain = (stat.valid & needed) == needed && stat.encryption_method == ZIP_EM_NONE;
    size_ = stat.size;
    crc_ = stat.crc;
    if (plain && stat.comp_method == ZIP_CM_DEFLATE) {
      way_ = Way::inflated_here;
      inflater_.restart();
    } else if (plain && stat.comp_method == ZIP_CM_STORE && stat.comp_size == stat.size &&
               stat.size >= STORED_IN_PARTS_FROM) {
      way_ = Way::stored_in_parts;
      parts_[0] = open_part(archive, index, 0, size_ - 1);
      parts_[1] = open_part(archive, index, size_ - 1, 1);
      return;
    }
    member_.reset(
        zip_fopen_index(archive, index, way_ == Way::inflated_here ? ZIP_FL_COMPRESSED : 0));
    if (!member_) fail_bad_zip();
  }

  // Up to `size` bytes into `out`; 0 once the content has ended and passed its checks.
  std::size_t read(char* out, std::size_t size) {
    switch (way_) {
      case Way::inflated_here:
        return checked(out, inflate(out, size));
      case Way::stored_in_parts:
        return checked(out, read_parts(out, size));
      case Way::checked_by_libzip:
        break;
    }
    return read_raw(out, size);
  }

 private:
  enum class Way { checked_by_libzip, inflated_here, stored_in_parts };

  std::size_t read_raw(char* out, std::size_t size) {
    const zip_int64_t got = zip_fread(member_.get(), out, size);
    if (got < 0) fail_bad_zip();
    return static_cast<std::size_t>(got);
  }

  std::size_t read_parts(char* out, std::size_t size) {
    for (; next_part_ < parts_.size(); ++next_part_) {
      const zip_int64_t got = zip_source_read(parts_[next_part_].get(), out, size);
      if (got < 0) fail_bad_zip();
      if (got > 0) return static_cast<std::size_t>(got);
    }
    return 0;
  }

  std::size_t inflate(char* out, std::size_t size) {
    for (;;) {
      if (inflater_.ended()) return 0;
      if (inflater_.needs_input()) {
        const std::size_t got = read_raw(input_, input_size_);
        if (got == 0) fail_bad_zip();  // the compressed data ends before its stream does
        inflater_.give(input_, got);
      }
      if (const std::size_t made = inflater_.inflate_into(out, size); made > 0) return made;
    }
  }

  // Counts and checksums what was read; at the end, holds it against the directory.
  std::size_t checked(const char* data, std::size_t count) {
    if (count == 0) {
      if (seen_ != size_ || crc_ != crc_so_far_) fail_bad_zip();
      return 0;
    }
    seen_ += count;
    if (seen_ > size_) fail_bad_zip();  // more than declared: stop before writing it
    crc_so_far_ = libdeflate_crc32(crc_so_far_, data, count);
    return count;
  }

  Way way_ = Way::checked_by_libzip;
  Member member_;
  std::array<Source, 2> parts_;
  std::size_t next_part_ = 0;
  Inflater& inflater_;
  char* input_;
  std::size_t input_size_;
  zip_uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
  zip_uint64_t seen_ = 0;
  std::uint32_t crc_so_far_ = 0;
};

// The archive as a libzip source, read through one read-ahead buffer. libzip seeks before
// every read and takes compressed data 8 KiB at a time; through stdio each of those costs a
// seek and two reads, here one positioned read per buffer.
class ArchiveReader {
 public:
  ArchiveReader(platform::File file, zip_uint64_t size)
      : file_(std::move(file)),
        size_(size),
        buffer_(std::make_unique_for_overwrite<char[]>(READ_BUFFER_SIZE)) {
    zip_error_init(&error_);
  }
  ~ArchiveReader() { zip_error_fini(&error_); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    auto* self = static_cast<ArchiveReader*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t offset =
            zip_source_seek_compute_offset(self->offset_, self->size_, data, length, &self->error_);
        if (offset < 0) return -1;
        self->offset_ = static_cast<zip_uint64_t>(offset);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->offset_);
      case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error_);
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->size = self->size_;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // a file of no bytes is no zip archive
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, length);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_ERROR,
                                              ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  static constexpr std::size_t READ_BUFFER_SIZE = std::size_t{128} << 10;

  // A short read is fine: libzip asks again for the rest.
  zip_int64_t read(char* out, zip_uint64_t length) {
    if (offset_ >= size_) return 0;
    length = std::min(length, size_ - offset_);
    if (offset_ < buffered_from_ || offset_ >= buffered_from_ + buffered_) {
      // Large requests (stored member data) skip the buffer and its extra copy.
      if (length >= READ_BUFFER_SIZE) return advance(pread_some(out, length));
      buffered_from_ = offset_;
      buffered_ = 0;
      const zip_int64_t got = pread_some(buffer_.get(), READ_BUFFER_SIZE);
      if (got <= 0) return got;
      buffered_ = static_cast<zip_uint64_t>(got);
    }
    const zip_uint64_t skip = offset_ - buffered_from_;
    const zip_uint64_t count = std::min(length, buffered_ - skip);
    std::memcpy(out, buffer_.get() + skip, count);
    return advance(static_cast<zip_int64_t>(count));
  }

  zip_int64_t pread_some(char* out, zip_uint64_t length) {
    try {
      return static_cast<zip_int64_t>(file_.read_at(offset_, out, length));
    } catch (const std::system_error& e) {
      zip_error_set(&error_, ZIP_ER_READ, e.code().value());
      return -1;
    }
  }

  zip_int64_t advance(zip_int64_t count) {
    if (count > 0) offset_ += static_cast<zip_uint64_t>(count);
    return count;
  }

  platform::File file_;
  zip_uint64_t size_;
  zip_uint64_t offset_ = 0;
  std::unique_ptr<char[]> buffer_;
  zip_uint64_t buffered_from_ = 0;
  zip_uint64_t buffered_ = 0;
  zip_error_t error_;
};

Archive open_archive(const fs::path& zip_path) {
  platform::File file;
  zip_uint64_t size = 0;
  try {
    file = platform::File::open_for_reading(zip_path);
    size = file.size();
  } catch (const std::system_error&) {
    fail_bad_zip();
  }
  auto* reader = new ArchiveReader(std::move(file), size);
  zip_source_t* source = zip_source_function_create(&ArchiveReader::callback, reader, nullptr);
  if (source == nullptr) {
    delete reader;
    fail_bad_zip();
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, nullptr);
  if (archive == nullptr) {
    zip_source_free(source);  // frees the reader too
    fail_bad_zip();
  }
  return Archive(archive);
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
// Paths are relative to an open handle of `dest`, and no link is ever followed or created
// at the last component, so nothing lands outside `dest`. Any failure to write is bad_zip.
class Extractor {
 public:
  explicit Extractor(fs::path dest)
      : dest_(std::move(dest)),
        buffer_(std::make_unique_for_overwrite<char[]>(COPY_BUFFER_SIZE)),
        input_(std::make_unique_for_overwrite<char[]>(COPY_BUFFER_SIZE)) {}

  bool created_dest() const { return dest_folder_.is_open(); }

  void extract(zip_t* archive, zip_uint64_t index) {
    try {
      extract_member(archive, index);
    } catch (const std::system_error&) {
      fail_bad_zip();
    }
  }

 private:
  void extract_member(zip_t* archive, zip_uint64_t index) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    if (raw_name == nullptr) fail_bad_zip();
    const std::string_view name(raw_name);
    const std::string path = join_components(member_components(name, HOST));
    if (name.ends_with('/')) {
      make_folder(path);
      return;
    }
    // Opened before the output file, so a member the reader refuses leaves no empty file.
    MemberContent content(archive, index, inflater_, input_.get(), COPY_BUFFER_SIZE);
    if (path.empty()) {
      // Nowhere to put it: `dest` itself is never replaced by a file. Its data is still read
      // to the end so that a damaged member is noticed like any other.
      copy(content, nullptr);
      return;
    }
    make_parent_folders(path);
    platform::File out = dest_folder().create_file(path);
    copy(content, &out);
    out.close();
  }

  const platform::Folder& dest_folder() {
    if (!dest_folder_.is_open()) {
      fs::create_directories(dest_);
      dest_folder_ = platform::Folder::open(dest_);
    }
    return dest_folder_;
  }

  // Creates `path` (relative to dest) and its parents, each at most once per extraction.
  void make_folder(const std::string& path) {
    const platform::Folder& base = dest_folder();
    if (path.empty() || made_.contains(path)) return;
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
      std::string prefix = path.substr(0, end);
      if (!made_.contains(prefix)) {
        base.make_folder(prefix);
        made_.insert(std::move(prefix));
      }
      if (end == std::string::npos) return;
    }
  }

  void make_parent_folders(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    make_folder(slash == std::string::npos ? std::string() : path.substr(0, slash));
  }

  // Streams the member's content to `out` (or nowhere when `out` is null); a content that
  // fails its checks stops the extraction.
  void copy(MemberContent& content, platform::File* out) {
    while (const std::size_t got = content.read(buffer_.get(), COPY_BUFFER_SIZE)) {
      if (out != nullptr) out->write_all(buffer_.get(), got);
    }
  }

  fs::path dest_;
  platform::Folder dest_folder_;
  std::unordered_set<std::string> made_;
  std::unique_ptr<char[]> buffer_;  // content on its way to the file
  std::unique_ptr<char[]> input_;   // compressed data on its way to the inflater
  Inflater inflater_;
};

}  // namespace

bool has_info(const fs::path& d) {
  for (const fs::directory_entry& entry : fs::directory_iterator(d)) {
    if (ascii::iequals(path_to_utf8(entry.path().filename()), "info.dat") &&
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
        fallback_name.empty() ? path_to_utf8(zip_path) : std::string(fallback_name);
    return {dest, root_map_name(source, HOST)};
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dest)) {
    if (entry.symlink_status().type() == fs::file_type::directory) {
      names.push_back(path_to_utf8(entry.path().filename()));
    }
  }
  std::sort(names.begin(), names.end());  // byte order, which is code-point order for UTF-8
  for (const std::string& name : names) {
    if (has_info(dest / path_from_utf8(name)))
      return {dest / path_from_utf8(name), clean_name(name)};
  }
  throw MapError("no_info");
}

}  // namespace dara::intake
