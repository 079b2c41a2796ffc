/*
 * Sets up what the service tests run against: a temporary folder laid out as a resource base, a
 * fake adb in it, and the real service on a background thread. A test builds a FakeBase first and
 * passes its context to TestServer, which serves until its destructor stops it and joins the
 * thread. Environment variables belong to the whole process, so ScopedEnv objects for the same
 * name have to be nested to restore the right value.
 */
#include "test_support.h"

#include <httplib.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "adb_bridge.h"
#include "service.h"
#include "utf8_path.h"

namespace fs = std::filesystem;

namespace dara::test {

TempDir::TempDir(const std::string& prefix) {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = base / path_from_utf8(prefix + std::to_string(random()));
    // create_directory returns false for a folder that already exists, so one left by another run
    // is not taken over; the loop tries a new number instead.
    if (fs::create_directory(candidate)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
  fs::permissions(path_, fs::perms::owner_all);
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  // libzip takes file names as UTF-8 on every host.
  zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path_to_utf8(path));
  for (const auto& [name, content] : members) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip does not copy this buffer and reads it only in zip_close, so `members` has to stay
    // unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive takes over the source only when adding succeeds; after a failure it is still
      // ours to free.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path_to_utf8(path));
}

std::string raw_http(int port, const std::string& request, int wait_ms) {
  Connection connection(port);
  connection.send(request);
  return connection.read_until_quiet(wait_ms);
}

int raw_status(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(answer.c_str() + 9);
}

fs::path fake_adb() {
  return path_from_utf8(DARA_TEST_FAKE_ADB);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path_to_utf8(path));
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The context and FAKE_ADB_ROOT both come from dir_, which is therefore declared first and
// destroyed last.
FakeBase::FakeBase(bool with_adb)
    : context_(context_for(dir_.path())), root_("FAKE_ADB_ROOT", path_to_utf8(headset())) {
  write_file(base() / "static" / "index.html", "<!doctype html><title>test page</title>\n");
  write_file(base() / "static" / "css" / "app.css", "body{}\n");
  fs::create_directories(headset());
  if (with_adb) {
    const fs::path tool = bridge::shipped_adb_path(base(), IS_WIN);
    fs::create_directories(tool.parent_path());
    fs::copy_file(fake_adb(), tool);
  }
}

FakeBase::~FakeBase() = default;

fs::path FakeBase::make_quest_folder(int index) const {
  // relative_path() drops the leading slash; joining an absolute path would replace headset() and
  // create the folder on the host. An index out of range makes at() throw.
  fs::path p =
      headset() /
      path_from_utf8(bridge::QUEST_PATHS.at(static_cast<std::size_t>(index))).relative_path();
  fs::create_directories(p);
  return p;
}

// old_ is read through name_, because the parameter has been moved from by then; name_ must stay
// declared before old_.
ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_, old_);
}

TestServer::TestServer(const Context& context) : app_(make_app(context)) {
  port_ = bind_app(*app_, LOOPBACK, 0);
  thread_ = std::thread([this] { serve_app(*app_); });
  // stop() only stops a server that is already running.
  while (!app_->is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  app_->stop();
  thread_.join();
}

}  // namespace dara::test
