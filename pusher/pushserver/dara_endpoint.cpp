#include "dara_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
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
// What the kernel moves into the file at a time: small enough that the parser, right behind,
// reads it back while it is still in the processor's cache.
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

// Moves the rest of a request body into a file on a thread of its own, so that reading the
// moved part back and parsing it runs beside the moving rather than after it.
class BodyMover {
 public:
  // Starts moving, with `first` written ahead of the body. Throws std::system_error when no
  // thread is to be had, before anything is written.
  BodyMover(http::BodyReader& body, platform::File& file, std::string first)
      : thread_([this, &body, &file, first = std::move(first)] { run(body, file, first); }) {}
  BodyMover(const BodyMover&) = delete;
  BodyMover& operator=(const BodyMover&) = delete;
  ~BodyMover() { stop(); }

  // Waits until more than `at` bytes have been written, or the moving has ended. The count
  // written so far; `at` itself once the moving has ended at `at`.
  std::uint64_t wait_beyond(std::uint64_t at) {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return written_ > at || ended_; });
    return written_;
  }

  // Lets the current piece finish, stops, and passes on what made the moving fail.
  void finish() {
    stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void run(http::BodyReader& body, platform::File& file, const std::string& first) {
    try {
      file.write_all(first.data(), first.size());
      report(first.size());
      while (!stopping_) {
        const std::size_t moved = body.read_to_file(file, MOVE_BYTES);
        if (moved == 0) break;
        report(moved);
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    ended_ = true;
    progress_.notify_all();
  }

  void report(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    written_ += bytes;
    progress_.notify_all();
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  std::condition_variable progress_;
  std::uint64_t written_ = 0;
  bool ended_ = false;
  std::atomic<bool> stopping_{false};
  std::exception_ptr failure_;  // read once the thread has ended
  std::thread thread_;          // last: it starts once the rest is in place
};

// The upload file. Content that the parser hands on is written in few system calls however
// the body arrives. Where the kernel can move the body into the file, the rest of the body is
// moved there unread once the archive has begun, and the parser reads it back from the file
// behind the moving, so it still decides where the archive ends; its content is then only
// counted, and the file is cut to the archive's length at the end.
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
    if (mover_) return;  // already in the file
    if (size >= DIRECT_WRITE_BYTES) {
      flush();
      file_.write_all(data, size);
      return;
    }
    if (size > SAVE_BUFFER_BYTES - used_) flush();
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }

  // Has the rest of `body` moved into the file, beginning with `held`: what the parser holds
  // back of what it was given, which comes next. False when no thread is to be had for it;
  // the body is then read as before.
  bool start_moving(http::BodyReader& body, std::string_view held) {
    flush();
    moved_from_ = content_bytes_;
    // Opened once: without a thread, the next read of the body tries again.
    if (!reader_.is_open()) reader_ = platform::File::open_for_reading(path_);
    try {
      mover_ = std::make_unique<BodyMover>(body, file_, std::string(held));
    } catch (const std::system_error&) {
      return false;
    }
    parsed_ = held.size();  // the parser has those already
    return true;
  }

  // Hands the moved body, read back piece by piece while it is still cached, to `parse` until
  // the body has ended or `parse` refuses; then passes on what made the moving fail.
  template <class Parse>
  void parse_moved(char* scratch, Parse parse) {
    for (std::uint64_t written; (written = mover_->wait_beyond(parsed_)) > parsed_;) {
      while (parsed_ < written) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(READ_BYTES, written - parsed_));
        const std::size_t got = reader_.read_at(moved_from_ + parsed_, scratch, want);
        if (got == 0) throw std::system_error(EIO, std::generic_category(), "read back");
        parsed_ += got;
        if (!parse(scratch, got)) {
          mover_->finish();
          return;
        }
      }
    }
    mover_->finish();
  }

  // Writes what is buffered and closes the file, reporting any failure.
  void finish() {
    flush();
    if (mover_) file_.truncate(content_bytes_);  // the rest of the body followed the archive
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
  // Once the body is moved:
  std::uint64_t moved_from_ = 0;  // where the moved bytes begin in the file
  std::uint64_t parsed_ = 0;      // how many of them the parser has had
  platform::File reader_;
  std::unique_ptr<BodyMover> mover_;  // last: it writes to file_ until it is gone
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
      if (saving && !parser.complete() && body.reads_to_file_in_kernel() &&
          upload.start_moving(body, parser.held())) {
        upload.parse_moved(chunk.get(), parse);
        break;
      }
      const std::size_t got = body.read(chunk.get(), READ_BYTES);
      if (got == 0 || !parse(chunk.get(), got)) break;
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
