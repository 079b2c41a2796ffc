// Shared pieces of the tests: temporary folders, a resource base whose shipped adb is the
// fake tool, and the real service running in-process on a free loopback port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "context.h"

namespace httplib {
class Server;
}

namespace dara::test {

// A fresh private folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "dara-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a zip archive at `path` holding `members` (name, content) in order, deflated.
// A name ending in "/" is a folder entry.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& members);

// A connected socket to 127.0.0.1:`port`; throws when nobody answers.
int connect_loopback(int port);

// Everything readable on `fd` until the peer closes it or `wait_ms` pass quietly.
std::string read_until_quiet(int fd, int wait_ms);

// Sends `request` as it stands over a fresh connection to 127.0.0.1:`port` and returns
// everything the server answers until it closes the connection (or `wait_ms` passes quietly).
std::string raw_http(int port, const std::string& request, int wait_ms = 3000);

// The status code in the first line of a raw HTTP answer; 0 when there is none.
int raw_status(const std::string& answer);

// The source tree's fake adb script.
std::filesystem::path fake_adb();

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// A resource base: static/index.html (a tiny page) and, unless `with_adb` is false,
// bin/adb linked to the fake tool. `headset()` is the folder the fake treats as "/".
// Points FAKE_ADB_ROOT at headset() for its lifetime.
class FakeBase {
 public:
  explicit FakeBase(bool with_adb = true);
  ~FakeBase();
  const std::filesystem::path& base() const { return dir_.path(); }
  // A context whose BASE is this folder.
  const Context& context() const { return context_; }
  std::filesystem::path headset() const { return dir_.path() / "headset"; }
  // Creates QUEST_PATHS[index] on the fake headset and returns its local path.
  std::filesystem::path make_quest_folder(int index = 0) const;

 private:
  TempDir dir_;
  Context context_;
};

// Sets an environment variable for the scope, restoring the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The real service (make_app) serving on 127.0.0.1 and a free port on a background thread.
class TestServer {
 public:
  explicit TestServer(const Context& context);
  ~TestServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> app_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace dara::test
