// The device bridge: every question to the headset and every copy onto it goes through `adb`,
// and every adb command line the program sends is built here.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb_parser.h"
#include "context.h"

namespace dara::bridge {

// Candidate custom-levels folders on the headset, in order of preference.
inline const std::array<std::string, 2> QUEST_PATHS = {
    "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels",
    "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongLoader/CustomLevels",
};

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{20};
inline constexpr std::chrono::seconds PUSH_TIMEOUT{300};

// One command line: the arguments after the tool's path, and how long it may run.
struct CommandLine {
  std::vector<std::string> args;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
};

// The table of every command line sent to adb. Every command after the listing names its
// device: with two attached, adb refuses a command that names none.
namespace commands {
CommandLine devices();
CommandLine model(const std::string& serial);
CommandLine probe(const std::string& serial, std::string_view folder);
CommandLine push(const std::string& serial, const std::filesystem::path& local,
                 std::string_view target_folder);
}  // namespace commands

// Outcome of one finished adb run; texts decoded and with line endings normalised to "\n".
struct AdbResult {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Path of the adb tool: BASE/bin/adb(.exe) when anything exists there, else "adb" on PATH.
std::optional<std::filesystem::path> _adb(const Context& context);

// Runs adb with `args`. A non-zero exit status is an ordinary result. Throws
// proc::TimedOut, or proc::RunFailed when no tool runs or its output is not text.
AdbResult _adb_run(const Context& context, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// What the listing told: every device, the models asked for on the way, and the choice.
struct DeviceReport {
  DeviceChoice choice;
  std::vector<ListedDevice> devices;
  std::map<std::string, std::string> models;  // by serial
  bool listing_timed_out = false;
};

// Lists the devices and chooses one (see choose_device), preferring `requested`. Never
// throws: every failure of the listing gives none; a model query that fails leaves that
// model unknown. `timeout` bounds each command; callers keep the default.
DeviceReport _device_state(const Context& context,
                           const std::optional<std::string>& requested = std::nullopt,
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// The model text of the device `serial`. Failures of the query propagate.
std::string model(const Context& context, const std::string& serial);

// First entry of QUEST_PATHS that exists on the device `serial`. Probe failures propagate.
// `timeout` bounds each probe; callers keep the default.
std::optional<std::string> _find_target(const Context& context, const std::string& serial,
                                        std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// Copies the local folder `local` into `target_folder` on the device `serial`, where it lands
// under its own base name. A time-out propagates; a failed copy is an ordinary result, and
// output that is not UTF-8 is decoded with replacement characters, since the map may have
// landed whatever the tool printed.
AdbResult push(const Context& context, const std::string& serial,
               const std::filesystem::path& local, std::string_view target_folder);

// Where the shipped copy of the tool lives under `base` for the given host kind.
std::filesystem::path shipped_adb_path(const std::filesystem::path& base, bool is_win);

}  // namespace dara::bridge
