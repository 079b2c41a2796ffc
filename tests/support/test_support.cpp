#include "test_support.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "adb_bridge.h"
#include "service.h"

namespace fs = std::filesystem;

namespace dara::test {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, content] : members) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path.string());
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

std::string read_until_quiet(int fd, int wait_ms) {
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string raw_http(int port, const std::string& request, int wait_ms) {
  const int fd = connect_loopback(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_until_quiet(fd, wait_ms);
  ::close(fd);
  return answer;
}

int raw_status(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(answer.c_str() + 9);
}

fs::path fake_adb() {
  return fs::path(DARA_TEST_FAKES) / "fake-adb";
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

FakeBase::FakeBase(bool with_adb) : context_(context_for(dir_.path())) {
  write_file(base() / "static" / "index.html", "<!doctype html><title>test page</title>\n");
  write_file(base() / "static" / "css" / "app.css", "body{}\n");
  fs::create_directories(headset());
  if (with_adb) {
    fs::create_directories(base() / "bin");
    fs::create_symlink(fake_adb(), base() / "bin" / "adb");
  }
  setenv("FAKE_ADB_ROOT", headset().c_str(), 1);
}

FakeBase::~FakeBase() {
  unsetenv("FAKE_ADB_ROOT");
}

fs::path FakeBase::make_quest_folder(int index) const {
  fs::path p =
      headset() / fs::path(bridge::QUEST_PATHS.at(static_cast<std::size_t>(index))).relative_path();
  fs::create_directories(p);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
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
