// Locating and running adb, and reading the headset's state and folders from its answers.
#include "adb_bridge.h"

#include <system_error>

#include "child_process.h"
#include "config.h"

namespace dara::bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view WHITESPACE = " \t\n\v\f\r";
constexpr std::string_view LINE_BREAKS = "\r\n";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(WHITESPACE) - first + 1);
}

// Cuts the first line (up to a CR or LF) off `text` and returns it.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find_first_of(LINE_BREAKS);
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The second whitespace-separated field of a trimmed, non-empty line, or nothing.
std::optional<std::string_view> second_field(std::string_view line) {
  const std::size_t gap = line.find_first_of(WHITESPACE);
  if (gap == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trim(line.substr(gap));
  return rest.substr(0, rest.find_first_of(WHITESPACE));
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view raw) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t size = raw.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += length;
  }
  return true;
}

// Path text for the child's argument vector: UTF-8 on every host.
std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

fs::path shipped_adb_path(const fs::path& base, bool is_win) {
  return base / "bin" / (is_win ? "adb.exe" : "adb");
}

std::optional<fs::path> _adb() {
  const fs::path shipped = shipped_adb_path(BASE, IS_WIN);
  std::error_code ec;
  if (fs::exists(shipped, ec)) return shipped;
  return proc::find_in_path("adb", proc::search_path(), IS_WIN);
}

AdbResult _adb_run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const std::optional<fs::path> tool = _adb();
  if (!tool) throw AdbRunError("adb: no tool found");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(utf8_text(*tool));
  argv.insert(argv.end(), args.begin(), args.end());

  proc::Finished finished;
  try {
    finished = proc::run(argv, timeout);
  } catch (const proc::TimedOut& e) {
    throw AdbTimeout(e.what());
  } catch (const proc::StartFailed& e) {
    throw AdbRunError(e.what());
  }
  std::optional<std::string> out = decode_output(finished.out);
  std::optional<std::string> err = decode_output(finished.err);
  if (!out || !err) throw AdbRunError("adb: output is not valid UTF-8");
  return AdbResult{finished.exit_status, std::move(*out), std::move(*err)};
}

std::string _device_state(std::chrono::milliseconds timeout) {
  if (!_adb()) return "no_adb";
  try {
    return state_from_listing(_adb_run({"devices"}, timeout).out);
  } catch (const AdbTimeout&) {
    return "none";
  } catch (const AdbRunError&) {
    return "none";
  }
}

std::optional<std::string> _find_target(std::chrono::milliseconds timeout) {
  for (const std::string& folder : QUEST_PATHS) {
    if (_adb_run({"shell", probe_command(folder)}, timeout).out.find("yes") != std::string::npos) {
      return folder;
    }
  }
  return std::nullopt;
}

std::string state_from_listing(std::string_view devices_output) {
  std::string_view rest = trim(devices_output);
  next_line(rest);  // the header, whatever it says
  while (!rest.empty()) {
    const std::string_view line = trim(next_line(rest));
    if (line.empty()) continue;
    const std::optional<std::string_view> word = second_field(line);
    if (word == "unauthorized") return "unauthorized";
    if (word == "device") return "ok";
    return "offline";
  }
  return "none";
}

std::string probe_command(std::string_view folder) {
  return "[ -d \"" + std::string(folder) + "\" ] && echo yes";
}

std::optional<std::string> decode_output(std::string_view raw) {
  if (!is_utf8(raw)) return std::nullopt;
  std::string text;
  text.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t cr = raw.find('\r');
    text.append(raw.substr(0, cr));
    if (cr == std::string_view::npos) break;
    text += '\n';
    raw.remove_prefix(cr + 1);
    if (!raw.empty() && raw.front() == '\n') raw.remove_prefix(1);
  }
  return text;
}

}  // namespace dara::bridge
