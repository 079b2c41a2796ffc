#include "dara_endpoint.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "adb_bridge.h"
#include "ascii.h"
#include "child_process.h"
#include "files.h"
#include "http_answers.h"
#include "map_intake.h"
#include "multipart.h"
#include "routes.h"
#include "temp_folder.h"
#include "utf8_path.h"

namespace fs = std::filesystem;

namespace dara {

namespace {

// Writes of this size cost few system calls, and many slow uploads at once stay small:
// the buffer is not zeroed, so an upload that has sent little costs little.
constexpr std::size_t SAVE_BUFFER_BYTES = std::size_t{128} << 10;

constexpr const char* PUSH_CONTENT_TYPE = "X-Dara-Push-Content-Type";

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

// The upload file with a large buffer of its own: the library hands the body over in small
// pieces, and writing each one at once would cost a system call per few KiB.
class UploadFile {
 public:
  UploadFile() = default;
  explicit UploadFile(const fs::path& path)
      : file_(platform::File::create_new(path)),
        buffer_(std::make_unique_for_overwrite<char[]>(SAVE_BUFFER_BYTES)) {}

  void write(const char* data, std::size_t size) {
    if (size > SAVE_BUFFER_BYTES - used_) flush();
    if (size >= SAVE_BUFFER_BYTES) {
      file_.write_all(data, size);
      return;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }

  // Writes what is buffered and closes the file, reporting any failure.
  void finish() {
    flush();
    file_.close();
  }

 private:
  void flush() {
    file_.write_all(buffer_.get(), used_);
    used_ = 0;
  }

  platform::File file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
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

void answer_copy_failure(httplib::Response& res, const std::string& name, const std::string& error,
                         std::string_view reason) {
  answer_json(
      res, 500,
      {{"error_code", "dara_failed"}, {"error", error}, {"reason", reason}, {"name", name}});
}

}  // namespace

bool is_zip_name(std::string_view filename) {
  return ascii::iends_with(filename, ".zip");
}

void take_push_body_raw(httplib::Request& req) {
  if (req.method != "POST" || req.path != route(RouteId::push).path) return;
  const std::string type = req.get_header_value("Content-Type");
  req.headers.erase(PUSH_CONTENT_TYPE);
  req.headers.erase("Content-Type");
  req.headers.emplace(PUSH_CONTENT_TYPE, type);
  req.headers.emplace("Content-Type", "application/octet-stream");
}

void dara_endpoint(const Context& context, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content) {
  if (req.get_header_value<std::uint64_t>("Content-Length") > MAX_CONTENT_LENGTH) {
    res.status = 413;
    return;
  }
  const auto boundary = multipart_boundary(req.get_header_value(PUSH_CONTENT_TYPE));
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
      serial->append(data,
                     std::min(size, MAX_SERIAL_BYTES - std::min(serial->size(), MAX_SERIAL_BYTES)));
      return true;
    }
    if (!saving) return true;
    try {
      upload.write(data, size);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  MultipartParser parser(*boundary);
  const bool body_read = content([&](const char* data, std::size_t size) {
                           return parser.feed(data, size, on_part, on_data);
                         }) &&
                         parser.complete();

  if (failure) std::rethrow_exception(failure);
  if (refusal) {
    answer_error(res, 400, refusal->error_code);
    return;
  }
  if (!body_read) {
    // A body over the limit, or one that broke off: no archive to work with.
    if (res.status != 413) answer_error(res, 400, found ? "bad_zip" : "not_zip");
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
