#include "dara_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "adb_bridge.h"
#include "ascii.h"
#include "child_process.h"
#include "files.h"
#include "http_answers.h"
#include "map_intake.h"
#include "multipart.h"
#include "temp_folder.h"
#include "utf8_path.h"

namespace fs = std::filesystem;

namespace dara {

namespace {

// Small pieces of the upload (a read cut short, the end of a part) are gathered up to this
// size before they are written; pieces of at least DIRECT_WRITE_BYTES go to the file as they
// come. The buffer is not zeroed, so an upload that never needs it costs nothing for it.
constexpr std::size_t SAVE_BUFFER_BYTES = std::size_t{64} << 10;
constexpr std::size_t DIRECT_WRITE_BYTES = std::size_t{16} << 10;

// The body is read in pieces of this size, straight from the connection, or read back from
// the file in such pieces once the kernel moves it there.
constexpr std::size_t READ_BYTES = std::size_t{128} << 10;
// What the kernel moves into the file at a time: small enough that the parser reads it back
// while it is still in the processor's cache.
constexpr std::size_t MOVE_BYTES = std::size_t{1} << 20;

// A serial number is a short word; anything longer names no listed device anyway.
constexpr std::size_t MAX_SERIAL_BYTES = 256;

// Browsers send a file input as a part with a file name (empty when nothing was chosen) and a
// content type; a plain text field has neither.
bool is_file_part(const PartHeaders& part) {
  return part.has_filename || !part.content_type.empty();
}

struct Refusal {
  std::string error_code;
};

// Where the copy goes: the chosen device and its custom-levels folder.
struct Destination {
  std::string serial;
  std::string folder;
};

// Steps that run on the part's headers, before a byte of the upload is written.
std::optional<Refusal> check_upload(const Context& context, const std::string& filename,
                                    const std::optional<std::string>& requested,
                                    Destination& destination) {
  if (!is_zip_name(filename)) return Refusal{"not_zip"};
  const bridge::DeviceChoice choice = bridge::_device_state(context, requested).choice;
  if (choice.state != bridge::DeviceState::ok) {
    return Refusal{std::string(bridge::wire_code(choice.state))};
  }
  const auto found = bridge::_find_target(context, *choice.serial);
  if (!found) return Refusal{"no_mods"};
  destination = {*choice.serial, *found};
  return std::nullopt;
}

// The upload file. Content that the parser hands on is written in few system calls however
// the body arrives. Where the kernel can move the body into the file, the rest of the body is
// moved there unread once the archive has begun; the parser then reads each piece back from
// the file, so it still decides where the archive ends, and its content is only counted. The
// file is cut to the archive's length at the end.
class UploadFile {
 public:
  UploadFile() = default;
  explicit UploadFile(fs::path path)
      : path_(std::move(path)),
        file_(platform::File::create_new(path_)),
        buffer_(std::make_unique_for_overwrite<char[]>(SAVE_BUFFER_BYTES)) {}

  // Content of the archive, as the parser finds it.
  void take(const char* data, std::size_t size) {
    content_bytes_ += size;
    if (moving_) return;  // already in the file
    if (size >= DIRECT_WRITE_BYTES) {
      flush();
      file_.write_all(data, size);
      return;
    }
    if (size > SAVE_BUFFER_BYTES - used_) flush();
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }

  bool moving() const { return moving_; }

  // From here on the body goes into the file as it comes, beginning with `held`: what the
  // parser holds back of what it was given, which comes next.
  void start_moving(std::string_view held) {
    flush();
    file_.write_all(held.data(), held.size());
    file_bytes_ = content_bytes_ + held.size();
    reader_ = platform::File::open_for_reading(path_);
    moving_ = true;
  }

  // Moves the next piece of the body into the file and hands it, read back, to `parse`,
  // piece by piece until it returns false. False when the body had ended or `parse` refused.
  template <class Parse>
  bool move_next(http::BodyReader& body, char* scratch, Parse parse) {
    const std::uint64_t from = file_bytes_;
    file_bytes_ += body.read_to_file(file_, MOVE_BYTES);
    if (file_bytes_ == from) return false;
    for (std::uint64_t at = from; at < file_bytes_;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(READ_BYTES, file_bytes_ - at));
      const std::size_t got = reader_.read_at(at, scratch, want);
      if (got == 0) throw std::system_error(EIO, std::generic_category(), "read back");
      if (!parse(scratch, got)) return false;
      at += got;
    }
    return true;
  }

  // Writes what is buffered and closes the file, reporting any failure.
  void finish() {
    flush();
    if (moving_) file_.truncate(content_bytes_);  // the rest of the body followed the archive
    file_.close();
  }

 private:
  void flush() {
    file_.write_all(buffer_.get(), used_);
    used_ = 0;
  }

  fs::path path_;
  platform::File file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t content_bytes_ = 0;
  bool moving_ = false;
  std::uint64_t file_bytes_ = 0;  // while moving
  platform::File reader_;         // while moving
};

// When it goes out of scope, removes the two large parts of a push folder at once, each on a
// thread of its own, so the removal takes as long as the larger of them rather than both. The
// folder's own removal then finds little left. Failures are ignored, as in that removal, which
// takes whatever is left.
class RemovalAtOnce {
 public:
  RemovalAtOnce(fs::path archive, fs::path copy)
      : archive_(std::move(archive)), copy_(std::move(copy)) {}
  RemovalAtOnce(const RemovalAtOnce&) = delete;
  RemovalAtOnce& operator=(const RemovalAtOnce&) = delete;

  ~RemovalAtOnce() {
    std::jthread archive_removal;
    try {
      archive_removal = std::jthread([this] {
        std::error_code ignored;
        fs::remove(archive_, ignored);
      });
    } catch (const std::system_error&) {
    }
    std::error_code ignored;
    fs::remove_all(copy_, ignored);
  }

 private:
  fs::path archive_;
  fs::path copy_;
};

// The real tool copies a folder into an existing destination folder under the folder's own
// base name. Pushing a local folder that already carries the map's name into the target folder
// makes a repeated push land in the same place instead of nesting a copy inside it.
fs::path stage_for_push(const fs::path& work, const intake::ExtractedMap& map) {
  const fs::path staging = work / "push";
  fs::create_directory(staging);
  const fs::path named = staging / path_from_utf8(map.name);
  fs::rename(map.folder, named);
  return named;
}

// `text` with every occurrence of `part` taken out.
std::string without_text(std::string text, const std::string& part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

void answer_copy_failure(http::Response& res, const std::string& name, const std::string& error,
                         std::string_view reason) {
  answer_json(
      res, 500,
      {{"error_code", "dara_failed"}, {"error", error}, {"reason", reason}, {"name", name}});
}

}  // namespace

bool is_zip_name(std::string_view filename) {
  return ascii::iends_with(filename, ".zip");
}

void dara_endpoint(const Context& context, const http::Request& req, http::BodyReader& body,
                   http::Response& res) {
  const auto boundary = multipart_boundary(req.header("Content-Type"));
  if (!boundary) {
    answer_error(res, 400, "not_zip");
    return;
  }

  bool found = false;
  bool saving = false;
  bool reading_serial = false;
  std::optional<std::string> serial;
  std::string filename;
  Destination destination;
  std::optional<Refusal> refusal;
  std::optional<platform::TempFolder> work;
  UploadFile upload;
  std::exception_ptr failure;

  const auto on_part = [&](const PartHeaders& part) {
    saving = false;
    // The page sends the device it shows before the archive, so that the checks on the
    // archive's headers know it.
    reading_serial = !found && part.name == "serial" && !is_file_part(part);
    if (reading_serial) serial.emplace();
    if (found || part.name != "map" || !is_file_part(part)) return true;
    found = true;
    filename = part.filename;
    try {
      refusal = check_upload(context, filename, serial, destination);
      // A refused upload is still read to its end, unsaved, so that the browser that is
      // sending it gets the answer rather than a broken connection.
      if (refusal) return true;
      work.emplace(PUSH_FOLDER_PREFIX);
      upload = UploadFile(work->path() / "map.zip");
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    saving = true;
    return true;
  };
  const auto on_data = [&](const char* data, std::size_t size) {
    if (reading_serial) {
      serial->append(data, std::min(size, MAX_SERIAL_BYTES - serial->size()));
      return true;
    }
    if (!saving) return true;
    try {
      upload.take(data, size);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  MultipartParser parser(*boundary);
  bool parsed = true;
  const auto parse = [&](const char* data, std::size_t size) {
    parsed = parser.feed(data, size, on_part, on_data);
    return parsed;
  };
  bool too_large = false;
  const auto chunk = std::make_unique_for_overwrite<char[]>(READ_BYTES);
  try {
    for (;;) {
      if (saving && !parser.complete() && body.reads_to_file_in_kernel()) {
        if (!upload.moving()) upload.start_moving(parser.held());
        if (!upload.move_next(body, chunk.get(), parse)) break;
      } else {
        const std::size_t got = body.read(chunk.get(), READ_BYTES);
        if (got == 0 || !parse(chunk.get(), got)) break;
      }
    }
  } catch (const http::BodyError& e) {
    parsed = false;
    too_large = e.too_large;
  }
  const bool body_read = parsed && parser.complete();

  if (failure) std::rethrow_exception(failure);
  if (too_large) {
    // Counted as it arrived, whatever its coding: nothing of it is kept.
    res.status = 413;
    return;
  }
  if (refusal) {
    answer_error(res, 400, refusal->error_code);
    return;
  }
  if (!body_read) {
    // A body that broke off or is malformed: no archive to work with.
    answer_error(res, 400, found ? "bad_zip" : "not_zip");
    return;
  }
  if (!found) {
    answer_error(res, 400, "not_zip");
    return;
  }
  upload.finish();

  intake::ExtractedMap map;
  try {
    map = intake::extract_map(work->path() / "map.zip", work->path() / "m", filename);
  } catch (const intake::MapError& e) {
    answer_error(res, 400, e.code);
    return;
  }

  const fs::path local = stage_for_push(work->path(), map);
  const RemovalAtOnce removal(work->path() / "map.zip", local);
  bridge::AdbResult copy;
  try {
    copy = bridge::push(context, destination.serial, local, destination.folder);
  } catch (const proc::TimedOut&) {
    answer_copy_failure(res, map.name, "adb push timed out", "other");
    return;
  }
  if (copy.exit_status != 0) {
    // The staging folder's path means nothing to the user; the map's name is left in its place.
    const std::string error = without_text(bridge::push_error_text(copy.err, copy.out),
                                           path_to_utf8(local.parent_path() / ""));
    answer_copy_failure(res, map.name, error, bridge::copy_failure_reason(error));
    return;
  }
  answer_json(res, 200, {{"ok", true}, {"name", map.name}});
}

}  // namespace dara
