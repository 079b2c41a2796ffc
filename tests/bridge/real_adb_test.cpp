// The bridge with Debian's real adb and no headset attached. Each test gets an adb server of
// its own (a free port, a private HOME and TMPDIR); whatever of it runs at the end is ended.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "adb_bridge.h"
#include "adopted.h"
#include "child_process.h"
#include "listener.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dara::test::AdoptOrphans;
using dara::test::FakeBase;
using dara::test::Listener;
using dara::test::reaped_within;
using dara::test::ScopedEnv;
using dara::test::TempDir;

namespace dara::bridge {
namespace {

const fs::path REAL_ADB = "/usr/bin/adb";

// Processes whose environment holds exactly `entry` (our private HOME marks what we started).
std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> found;
  for (const fs::directory_entry& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(dir.path() / "environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
    const std::string nul(1, '\0');
    if ((nul + environ_text).find(nul + entry + nul) != std::string::npos) {
      const pid_t pid = std::stoi(name);
      if (pid != ::getpid()) found.push_back(pid);
    }
  }
  return found;
}

class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(REAL_ADB)) GTEST_SKIP() << REAL_ADB << " is not installed";
    port_ = std::to_string(Listener().port());
  }

  // Stops the server through adb, then reaps it, ending by PID whatever outlives that.
  void TearDown() override {
    if (port_.empty()) return;
    const std::vector<pid_t> started = processes_with_environment("HOME=" + home_.path().string());
    try {
      proc::run({REAL_ADB.string(), "-P", port_, "kill-server"}, 20s);
    } catch (const std::exception&) {
      // Whatever is left is ended below.
    }
    for (const pid_t pid : started)
      EXPECT_TRUE(reaped_within(pid, 5s)) << "adb pid " << pid << " outlived kill-server";
  }

  void start_server() { proc::run({REAL_ADB.string(), "-P", port_, "start-server"}, 20s); }
  std::string server_socket() const { return "tcp:localhost:" + port_; }

  AdoptOrphans adopt_;  // adb's server, once its starter has exited
  TempDir home_{"dara-adb-home-"};
  FakeBase base_{false};  // no shipped copy: the bridge finds /usr/bin/adb on the search path
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  std::string port_;
};

TEST_F(RealAdb, NoDeviceAttachedIsNone) {
  start_server();
  ScopedEnv socket("ADB_SERVER_SOCKET", server_socket());
  EXPECT_EQ(_adb(base_.context()), REAL_ADB);
  EXPECT_EQ(_device_state(base_.context()).choice.state, DeviceState::none);
}

// The first listing starts adb's long-lived server, which must not carry off a socket of ours.
TEST_F(RealAdb, ServerStartedByAListingHoldsNoPortOfOurs) {
  Listener ours;
  {
    ScopedEnv socket("ADB_SERVER_SOCKET", server_socket());
    EXPECT_EQ(_device_state(base_.context()).choice.state, DeviceState::none);
  }
  EXPECT_FALSE(processes_with_environment("HOME=" + home_.path().string()).empty())
      << "no server started";
  ours.close();
  EXPECT_TRUE(ours.port_is_free());
}

}  // namespace
}  // namespace dara::bridge
