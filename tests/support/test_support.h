// Shared pieces of the tests: temporary folders, a resource base whose shipped adb is the
// fake tool, and the real service running in-process on a free loopback port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "context.h"
#include "http_server.h"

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

// A TCP connection to 127.0.0.1:`port`, closed at the end of the scope; throws when nobody
// answers. One file per OS: test_support_posix.cpp, test_support_win.cpp.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Sends all of `bytes`; a peer that has gone is no failure here.
  void send(std::string_view bytes);
  // Everything readable until the peer closes the connection or `wait_ms` pass quietly.
  std::string read_until_quiet(int wait_ms);

 private:
  std::intptr_t socket_;
};

// A socket listening on 127.0.0.1:`port` (0: any free port) for the scope, when it can.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool listening() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  std::intptr_t socket_;
  int port_ = 0;
};

// The environment variable the system temporary folder is taken from on this host.
inline constexpr const char* TEMP_FOLDER_VARIABLE = IS_WIN ? "TMP" : "TMPDIR";

// Sends `request` as it stands over a fresh connection to 127.0.0.1:`port` and returns
// everything the server answers until it closes the connection (or `wait_ms` passes quietly).
std::string raw_http(int port, const std::string& request, int wait_ms = 3000);

// The status code in the first line of a raw HTTP answer; 0 when there is none.
int raw_status(const std::string& answer);

// The fake adb tool: the source tree's script on POSIX hosts, fake-adb.exe built from
// tests/fakes/fake_adb_win.cpp on Windows.
std::filesystem::path fake_adb();

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Sets an environment variable for the scope (UTF-8 text; on Windows undecodable bytes
// travel too, see wide_text_win.h), restoring the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `link` a symbolic link to `target`; false when this host makes none (Wine's
// CreateSymbolicLinkW reports success and makes nothing). One file per OS.
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link);

// The variable's value, or none when it is unset; and setting or (none) unsetting it.
// One file per OS: test_support_posix.cpp, test_support_win.cpp.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);

// A resource base: static/index.html (a tiny page) and, unless `with_adb` is false, the fake
// tool copied to bin/adb (bin/adb.exe on Windows). `headset()` is the folder the fake treats
// as "/". Points FAKE_ADB_ROOT at headset() for its lifetime.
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
  ScopedEnv root_;
};

// The real service (make_app) serving on 127.0.0.1 and a free port on a background thread.
class TestServer {
 public:
  explicit TestServer(const Context& context);
  ~TestServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<http::Server> app_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace dara::test
