// The device bridge against fake adb tools: the shared fake-adb, and small scripts written
// by the tests where a case needs a particular answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "adb_bridge.h"
#include "child_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dara::test::FakeBase;
using dara::test::read_file;
using dara::test::ScopedEnv;
using dara::test::TempDir;
using dara::test::write_file;
using Clock = std::chrono::steady_clock;

// The serial number of the fake tool's one ready device.
const std::string SERIAL = "1WMHH000000000";

namespace dara::bridge {
namespace {

// A resource base without a shipped tool and a search path without adb (only `sleep`, which
// the fake tool uses), which each test fills with the tools it needs.
class Bridge : public ::testing::Test {
 protected:
  // The false asks for the plain file name "adb" instead of "adb.exe".
  fs::path shipped() const { return shipped_adb_path(base_.base(), false); }
  fs::path on_path() const { return path_dir_.path() / "adb"; }
  const Context& ctx() const { return base_.context(); }
  // The device state as its wire code.
  std::string state(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const {
    // The listing's outcome is folded into one word, so a tool that cannot run or times out shows
    // up here as "none" and not as an exception.
    return std::string(wire_code(_device_state(ctx(), std::nullopt, timeout).choice.state));
  }

  // Writes a shell script as `tool`.
  static void script(const fs::path& tool, const std::string& body) {
    write_file(tool, "#!/bin/sh\n" + body);
    fs::permissions(tool, fs::perms::owner_all);
  }
  static void link_fake(const fs::path& tool) {
    // The folder of the shipped tool may not exist yet, and a symbolic link cannot be made without
    // its parent.
    fs::create_directories(tool.parent_path());
    fs::create_symlink(dara::test::fake_adb(), tool);
  }
  // The invocations the fake tool logged, one line of tab-separated arguments each.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(log_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Returns its argument so that it can be called inside the initializer of path_, which needs the
  // link in place while it builds the search path.
  static TempDir& with_sleep(TempDir& dir) {
    fs::create_symlink("/bin/sleep", dir.path() / "sleep");
    return dir;
  }

  // The order of these members matters. The two folders must exist before path_ names them, and
  // base_ before log_ and log_env_ are derived from it. Destruction runs backwards, so the
  // variables go before the folders they point to.
  FakeBase base_{false};
  TempDir path_dir_;
  TempDir system_dir_;
  ScopedEnv path_{"PATH",
                  path_dir_.path().string() + ":" + with_sleep(system_dir_).path().string()};
  fs::path log_ = base_.base() / "adb.log";
  ScopedEnv log_env_{"FAKE_ADB_LOG", log_.string()};
};

// The two tools would give different answers, "unauthorized" from the shipped script and "ok" from
// the fake, so the state alone tells which one ran. The empty log confirms it.
TEST_F(Bridge, ShippedCopyWinsOverTheSearchPath) {
  link_fake(on_path());
  script(shipped(), "printf 'List\\nSERIAL\\tunauthorized\\n'\n");
  EXPECT_EQ(_adb(ctx()), shipped());
  EXPECT_EQ(state(), "unauthorized");
  EXPECT_TRUE(logged().empty()) << "the tool on the search path ran";
}

// A broken shipped copy does not cause a fall back to the search path, which would have given
// "ok". The state hides the failure as "none", while a direct run throws.
TEST_F(Bridge, ShippedCopyIsTakenEvenWhenItCannotStart) {
  link_fake(on_path());
  write_file(shipped(), "not a program");
  EXPECT_EQ(_adb(ctx()), shipped());
  EXPECT_EQ(state(), "none");
  EXPECT_THROW(_adb_run(ctx(), {"devices"}), proc::RunFailed);
}

TEST_F(Bridge, SearchPathServesWhenNothingIsShipped) {
  TempDir empty;
  link_fake(on_path());
  // The empty folder comes first, so the search has to go on past a folder without the tool.
  // /usr/bin comes last, so an adb installed on the host is not reached.
  ScopedEnv path("PATH", empty.path().string() + ":" + path_dir_.path().string() + ":/usr/bin");
  EXPECT_EQ(_adb(ctx()), on_path());
  EXPECT_EQ(state(), "ok");
}

TEST_F(Bridge, NoToolAnywhereIsNoAdbAndRunsNothing) {
  // Not executable, so no command of that name; it would log if it ran.
  write_file(on_path(), "#!/bin/sh\necho ran >>\"$FAKE_ADB_LOG\"\n");
  EXPECT_EQ(_adb(ctx()), std::nullopt);
  EXPECT_EQ(state(), "no_adb");
  EXPECT_THROW(_adb_run(ctx(), {"devices"}), proc::RunFailed);
  // A missing log proves that nothing was started, since the file on the search path would have
  // written to it.
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(Bridge, ToolIsLocatedAfreshOnEveryCall) {
  link_fake(shipped());
  EXPECT_EQ(state(), "ok");
  // The tool is taken away between two calls. A location remembered from the first call would make
  // the later lookups return the shipped path instead of following the change.
  fs::remove(shipped());
  EXPECT_THROW(_adb_run(ctx(), {"shell", "getprop", "ro.product.model"}), proc::RunFailed);
  link_fake(on_path());
  EXPECT_EQ(_adb(ctx()), on_path());
  EXPECT_EQ(_adb_run(ctx(), {"shell", "getprop", "ro.product.model"}).out, "Quest 3\n");
}

TEST_F(Bridge, RunPassesArgumentsUnchangedAndNormalisesText) {
  // The script prints each argument on a line of its own, ended by a carriage return and a line
  // feed. The empty third argument therefore shows up as one more empty line, which is why the
  // expected text ends in two line feeds. Status 5 comes back in the result and does not throw.
  script(shipped(), "printf '%s\\r\\n' \"$@\"\nprintf 'warn\\rmore' >&2\nexit 5\n");
  const AdbResult result =
      _adb_run(ctx(), {"shell", commands::probe(SERIAL, QUEST_PATHS[0]).args.back(), ""});
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.out, "shell\n" + commands::probe(SERIAL, QUEST_PATHS[0]).args.back() + "\n\n");
  EXPECT_EQ(result.err, "warn\nmore");
}

TEST_F(Bridge, RunFailsOnOutputThatIsNotUtf8) {
  // Only standard error holds the bad byte, so this shows that both streams are decoded and that
  // either one can fail the run.
  script(shipped(), "printf 'fine'\nprintf 'bad \\377' >&2\n");
  EXPECT_THROW(_adb_run(ctx(), {"devices"}), proc::RunFailed);
}

TEST_F(Bridge, RunTimesOut) {
  link_fake(shipped());
  // The fake would sleep for 30 seconds against a limit of 300 ms. Finishing within 3 seconds
  // shows that the call ends the wait itself, with room for a slow machine.
  ScopedEnv sleep("FAKE_ADB_SLEEP", "30");
  const auto start = Clock::now();
  EXPECT_THROW(_adb_run(ctx(), {"devices"}, 300ms), proc::TimedOut);
  EXPECT_LT(Clock::now() - start, 3s);
}

// The tool exits with 1 and complains on standard error, yet its listing names a ready device.
// Only the listing counts, so the state is "ok".
TEST_F(Bridge, StateReadsTheListingWhateverTheExitStatus) {
  script(
      shipped(),
      "printf 'List of devices attached\\r\\n1WMHH\\tdevice\\r\\n\\r\\n'\necho oops >&2\nexit 1\n");
  EXPECT_EQ(state(), "ok");
}

// A time-out and an undecodable listing both give the state none. The flag listing_timed_out keeps
// them apart, and quest_status relies on it to add the "adb_timeout" detail.
TEST_F(Bridge, EveryFailureOfTheListingIsNone) {
  link_fake(shipped());
  {
    ScopedEnv sleep("FAKE_ADB_SLEEP", "30");
    const auto start = Clock::now();
    const DeviceReport report = _device_state(ctx(), std::nullopt, 300ms);
    EXPECT_EQ(report.choice.state, DeviceState::none);
    EXPECT_TRUE(report.listing_timed_out);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // The sleep setting ended with the block above, so the tool answers at once here. Its listing
  // holds the byte 0xFF, which cannot occur in UTF-8.
  ScopedEnv listing("FAKE_ADB_DEVICES", "List of devices attached\n\xFF\tdevice\n");
  const DeviceReport report = _device_state(ctx());
  EXPECT_EQ(report.choice.state, DeviceState::none);
  EXPECT_FALSE(report.listing_timed_out) << "a listing that is not text is no time-out";
}

// With a phone beside the headset every later command names the headset, and the models are
// asked of each ready device.
TEST_F(Bridge, LaterCommandsNameTheChosenDevice) {
  link_fake(shipped());
  base_.make_quest_folder(0);
  // The phone is listed first, so simply taking the first ready device would pick the wrong one.
  // The models set below are what single out Q1.
  ScopedEnv listing("FAKE_ADB_DEVICES", "List of devices attached\nPHONE\tdevice\nQ1\tdevice\n");
  ScopedEnv models("FAKE_ADB_MODELS", "PHONE\tPixel 7\nQ1\tQuest 3\n");
  const DeviceReport report = _device_state(ctx());
  ASSERT_EQ(report.choice, (DeviceChoice{DeviceState::ok, "Q1"}));
  EXPECT_EQ(_find_target(ctx(), "Q1"), QUEST_PATHS[0]);
  // The comparison covers the order and number of commands: one listing, one model query for each
  // ready device in listing order, then a single probe, because the first folder exists.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "devices",
                          "-s\tPHONE\tshell\tgetprop\tro.product.model",
                          "-s\tQ1\tshell\tgetprop\tro.product.model",
                          "-s\tQ1\tshell\t" + commands::probe("Q1", QUEST_PATHS[0]).args.back(),
                      }));
}

// Probes go through QUEST_PATHS in order and end at the first hit. With both folders present the
// first wins after one probe, with only the second present it takes two, and with neither the
// search uses up both and returns nothing.
TEST_F(Bridge, ProbesStopAtTheFirstFolderFound) {
  struct Case {
    std::vector<int> present;
    std::optional<std::string> target;
    std::size_t probes;
  };
  const Case cases[] = {{{0}, QUEST_PATHS[0], 1},
                        {{1}, QUEST_PATHS[1], 2},
                        {{0, 1}, QUEST_PATHS[0], 1},
                        {{}, std::nullopt, 2}};
  for (const Case& c : cases) {
    FakeBase headset;  // a fresh headset for each case, with the shared fake as its tool
    for (int index : c.present) headset.make_quest_folder(index);
    // The log belongs to the fixture and not to the headset of the case, so it is cleared for each
    // case to count only that case's probes.
    fs::remove(log_);
    EXPECT_EQ(_find_target(headset.context(), SERIAL), c.target);
    const std::vector<std::string> probes = logged();
    ASSERT_EQ(probes.size(), c.probes);
    for (std::size_t i = 0; i < probes.size(); ++i)
      EXPECT_EQ(probes[i], "-s\t" + SERIAL + "\tshell\t" +
                               commands::probe(SERIAL, QUEST_PATHS[i]).args.back());
  }
}

// A hit is the lower-case text "yes" anywhere in standard output, so "eyesight" counts and "YES"
// does not. Standard error is ignored, and so is the exit status: "yes" with status 1 is still a
// hit.
TEST_F(Bridge, ProbeHitIsYesAnywhereInStandardOutput) {
  script(shipped(),
         "printf '%s' \"$PROBE_OUT\"\nprintf '%s' \"$PROBE_ERR\" >&2\nexit \"$PROBE_STATUS\"\n");
  struct Case {
    const char* out;
    const char* err;
    const char* status;
    bool hit;
  };
  const Case cases[] = {
      {"yes\n", "", "0", true},    {"oh yes indeed", "", "0", true},
      {"eyesight", "", "0", true}, {"yes\n", "failed\n", "1", true},
      {"YES\n", "", "0", false},   {"Yes", "", "0", false},
      {"", "yes\n", "0", false},   {"", "", "0", false},
  };
  for (const Case& c : cases) {
    ScopedEnv out("PROBE_OUT", c.out);
    ScopedEnv err("PROBE_ERR", c.err);
    ScopedEnv status("PROBE_STATUS", c.status);
    // The script gives every probe the same answer, so a hit is found at the first path and a miss
    // goes through both before returning nothing.
    EXPECT_EQ(_find_target(ctx(), SERIAL), c.hit ? std::optional(QUEST_PATHS[0]) : std::nullopt)
        << c.out << "|" << c.err;
  }
}

TEST_F(Bridge, ProbeFailureEndsTheSearchAndReachesTheCaller) {
  // With exec the sleep replaces the shell, so the process the bridge started is the one that
  // hangs. Any other value prints "yes" followed by an invalid byte, and the failed decoding must
  // outweigh the "yes".
  script(shipped(),
         "echo probe >>\"$FAKE_ADB_LOG\"\n"
         "case \"$PROBE_FAILURE\" in hang) exec /bin/sleep 30 ;; *) printf 'yes \\377' ;; esac\n");
  {
    ScopedEnv failure("PROBE_FAILURE", "hang");
    EXPECT_THROW(_find_target(ctx(), SERIAL, 300ms), proc::TimedOut);
    // One logged probe shows that the second folder was not tried after the failure.
    EXPECT_EQ(logged().size(), 1u);
  }
  // Starts the count afresh, so the single probe expected below belongs to the second failure
  // alone.
  fs::remove(log_);
  ScopedEnv failure("PROBE_FAILURE", "bad-bytes");
  EXPECT_THROW(_find_target(ctx(), SERIAL), proc::RunFailed);
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(Bridge, ManyRequestsUseTheBridgeAtOnce) {
  link_fake(shipped());
  // Only the second folder exists, so each search has to run two probes and stays busy longer than
  // a first hit would.
  base_.make_quest_folder(1);
  // The threads only count wrong answers, 40 rounds in all, and the one expectation follows after
  // the joins. The counter is atomic because they share it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, &wrong] {
      for (int i = 0; i < 5; ++i) {
        if (state() != "ok" || _find_target(ctx(), SERIAL) != QUEST_PATHS[1]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dara::bridge
