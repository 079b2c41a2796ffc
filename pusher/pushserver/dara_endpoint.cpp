#include "dara_endpoint.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "adb_bridge.h"
#include "config.h"
#include "http_answers.h"
#include "map_intake.h"
#include "multipart.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace dara {

namespace {

constexpr std::size_t SAVE_BUFFER_BYTES = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr const char* PUSH_CONTENT_TYPE = "X-Dara-Push-Content-Type";

// Browsers send a file input as a part with a file name (empty when nothing was chosen) and a
// content type; a plain text field has neither.
bool is_file_part(const PartHeaders& part) {
  return part.has_filename || !part.content_type.empty();
}

struct Refusal {
  std::string error_code;
};

// Steps that run on the part's headers, before a byte of the upload is written.
std::optional<Refusal> check_upload(const std::string& filename, std::string& target) {
  if (!is_zip_name(filename)) return Refusal{"not_zip"};
  const std::string state = bridge::_device_state();
  if (state != "ok") return Refusal{state};
  const auto found = bridge::_find_target();
  if (!found) return Refusal{"no_mods"};
  target = *found;
  return std::nullopt;
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The upload file with a large buffer of its own: the library hands the body over in small
// pieces, and writing each one at once would cost a system call per few KiB.
struct UploadFile {
  std::unique_ptr<char[]> buffer;  // declared first: the file is closed before it goes
  File file;
};

UploadFile create_upload_file(const fs::path& path) {
  UploadFile upload{nullptr, File(std::fopen(path.c_str(), "wbx"))};
  if (!upload.file) throw_file_error("cannot create the upload file", path);
  // glibc ignores the size unless it is given the buffer itself.
  upload.buffer = std::make_unique<char[]>(SAVE_BUFFER_BYTES);
  std::setvbuf(upload.file.get(), upload.buffer.get(), _IOFBF, SAVE_BUFFER_BYTES);
  return upload;
}

// The real tool copies a folder into an existing destination folder under the folder's own
// base name. Pushing a local folder that already carries the map's name into the target folder
// makes a repeated push land in the same place instead of nesting a copy inside it.
fs::path stage_for_push(const fs::path& work, const intake::ExtractedMap& map) {
  const fs::path staging = work / "push";
  fs::create_directory(staging);
  const fs::path named = staging / map.name;
  fs::rename(map.folder, named);
  return named;
}

}  // namespace

bool is_zip_name(std::string_view filename) {
  constexpr std::string_view ext = ".zip";
  if (filename.size() < ext.size()) return false;
  const std::string_view tail = filename.substr(filename.size() - ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = tail[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != ext[i]) return false;
  }
  return true;
}

std::string push_error_text(std::string_view err, std::string_view out) {
  std::string text = trim_space(err);
  if (!text.empty()) return text;
  constexpr std::string_view marker = "adb: error:";
  std::string reported;
  while (!out.empty()) {
    const auto end = out.find('\n');
    const std::string line = trim_space(out.substr(0, end));
    if (line.starts_with(marker)) {
      if (!reported.empty()) reported += '\n';
      reported += line;
    }
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return reported.empty() ? "adb push failed" : reported;
}

void take_push_body_raw(httplib::Request& req) {
  if (req.method != "POST" || req.path != "/api/dara") return;
  const std::string type = req.get_header_value("Content-Type");
  req.headers.erase(PUSH_CONTENT_TYPE);
  req.headers.erase("Content-Type");
  req.headers.emplace(PUSH_CONTENT_TYPE, type);
  req.headers.emplace("Content-Type", "application/octet-stream");
}

void dara_endpoint(const httplib::Request& req, httplib::Response& res,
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
  std::string filename;
  std::string target;
  std::optional<Refusal> refusal;
  std::optional<TempFolderGuard> work;
  UploadFile upload;
  std::exception_ptr failure;

  const auto on_part = [&](const PartHeaders& part) {
    saving = false;
    if (found || part.name != "map" || !is_file_part(part)) return true;
    found = true;
    filename = part.filename;
    try {
      refusal = check_upload(filename, target);
      // A refused upload is still read to its end, unsaved, so that the browser that is
      // sending it gets the answer rather than a broken connection.
      if (refusal) return true;
      work.emplace(make_private_temp_folder("clpush-"));
      upload = create_upload_file(work->path() / "map.zip");
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    saving = true;
    return true;
  };
  const auto on_data = [&](const char* data, std::size_t size) {
    if (!saving) return true;
    if (std::fwrite(data, 1, size, upload.file.get()) == size) return true;
    try {
      throw_file_error("cannot save the upload", work->path() / "map.zip");
    } catch (...) {
      failure = std::current_exception();
    }
    return false;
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
  if (std::fflush(upload.file.get()) != 0 || std::ferror(upload.file.get())) {
    throw_file_error("cannot save the upload", work->path() / "map.zip");
  }
  upload.file.reset();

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
    copy = bridge::_adb_run({"push", local.string(), target}, bridge::PUSH_TIMEOUT);
  } catch (const bridge::AdbTimeout&) {
    answer_error(res, 500, "dara_failed", "adb push timed out");
    return;
  }
  if (copy.exit_status != 0) {
    answer_error(res, 500, "dara_failed", push_error_text(copy.err, copy.out));
    return;
  }
  answer_json(res, 200, {{"ok", true}, {"name", map.name}});
}

}  // namespace dara
