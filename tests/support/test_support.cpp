#include "test_support.h"

#include <httplib.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "adb_bridge.h"
#include "config.h"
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

fs::path fake_adb() { return fs::path(DARA_TEST_FAKES) / "fake-adb"; }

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

FakeBase::FakeBase(bool with_adb) : saved_base_(dara::BASE) {
  write_file(base() / "static" / "index.html", "<!doctype html><title>test page</title>\n");
  write_file(base() / "static" / "css" / "app.css", "body{}\n");
  fs::create_directories(headset());
  if (with_adb) {
    fs::create_directories(base() / "bin");
    fs::create_symlink(fake_adb(), base() / "bin" / "adb");
  }
  dara::BASE = base();
  setenv("FAKE_ADB_ROOT", headset().c_str(), 1);
}

FakeBase::~FakeBase() {
  dara::BASE = saved_base_;
  unsetenv("FAKE_ADB_ROOT");
}

fs::path FakeBase::make_quest_folder(int index) const {
  fs::path p = headset() / fs::path(bridge::QUEST_PATHS.at(static_cast<std::size_t>(index))).relative_path();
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

TestServer::TestServer() : app_(make_app()) {
  port_ = bind_app(*app_, LOOPBACK, 0);
  thread_ = std::thread([this] { serve_app(*app_); });
}

TestServer::~TestServer() {
  app_->stop();
  thread_.join();
}

}  // namespace dara::test
