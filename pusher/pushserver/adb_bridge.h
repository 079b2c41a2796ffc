// The device bridge: every question to the headset and every copy onto it goes through `adb`.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dara::bridge {

// Candidate custom-levels folders on the headset, in order of preference.
inline const std::array<std::string, 2> QUEST_PATHS = {
    "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels",
    "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongLoader/CustomLevels",
};

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{20};
inline constexpr std::chrono::seconds PUSH_TIMEOUT{300};

// Outcome of one finished adb run; texts decoded and with line endings normalised to "\n".
struct AdbResult {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// The tool did not finish within its time-out and was killed.
struct AdbTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The tool could not be run, or its output did not decode.
struct AdbRunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Path of the adb tool: BASE/bin/adb(.exe) when anything exists there, else "adb" on PATH.
std::optional<std::filesystem::path> _adb();

// Runs adb with `args`. A non-zero exit status is an ordinary result.
AdbResult _adb_run(const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// "no_adb", "none", "offline", "unauthorized" or "ok". Never throws. `timeout` bounds the
// device listing; callers keep the default.
std::string _device_state(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// First entry of QUEST_PATHS that exists on the headset. Probe failures propagate.
// `timeout` bounds each probe; callers keep the default.
std::optional<std::string> _find_target(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// --- pure helpers, no I/O ---

// Device state from the standard output of "adb devices" (never "no_adb").
std::string state_from_listing(std::string_view devices_output);

// The folder probe sent as the single argument after "shell".
std::string probe_command(std::string_view folder);

// Decodes captured bytes as UTF-8 and normalises CRLF and lone CR to LF.
// Returns nothing when the bytes are not valid UTF-8.
std::optional<std::string> decode_output(std::string_view raw);

// Where the shipped copy of the tool lives under `base` for the given host kind.
std::filesystem::path shipped_adb_path(const std::filesystem::path& base, bool is_win);

}  // namespace dara::bridge
