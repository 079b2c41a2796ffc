// The Windows build of tests/fakes/fake-adb: the same answers to the same command lines,
// driven by the same environment variables (see that script), for hosts without a POSIX
// shell. Arguments and environment are read as UTF-16 and handled as UTF-8, undecodable
// bytes included (wide_text_win.h); output is written as bytes, as the real adb.exe writes
// UTF-8.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utf8_path.h"
#include "wide_text_win.h"

namespace {

namespace fs = std::filesystem;
using dara::path_from_utf8;

std::optional<std::string> env(const wchar_t* name) {
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return dara::test::narrow_escaped(value);
}

void put(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void out(const std::string& bytes) {
  put(STD_OUTPUT_HANDLE, bytes);
}

std::string listing() {
  return env(L"FAKE_ADB_DEVICES").value_or("List of devices attached\n1WMHH000000000\tdevice\n\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each line split at its first tab, as the shell's `read` with IFS set to a tab does.
std::pair<std::string, std::string> fields(const std::string& line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return {line, ""};
  return {line.substr(0, tab), line.substr(tab + 1)};
}

struct Scan {
  bool listed = false;
  int ready = 0;
};

Scan scan_listing(const std::string& serial) {
  Scan scan;
  const std::vector<std::string> lines = lines_of(listing());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto [line_serial, state] = fields(lines[i]);
    if (!state.empty() && state.back() == '\r') state.pop_back();
    if (line_serial == serial) scan.listed = true;
    if (state == "device") ++scan.ready;
  }
  return scan;
}

std::string model(const std::string& serial) {
  if (const auto models = env(L"FAKE_ADB_MODELS"); models && !serial.empty()) {
    for (const std::string& line : lines_of(*models)) {
      const auto [line_serial, line_model] = fields(line);
      if (line_serial == serial) return line_model + "\n";
    }
  }
  return env(L"FAKE_ADB_MODEL").value_or("Quest 3") + "\n";
}

int shell(const std::string& root, const std::string& serial, const std::string& command) {
  if (command == "getprop ro.product.model" || command == "getprop") {
    out(model(serial));
    return 0;
  }
  const std::string head = "[ -d \"";
  const std::string tail = "\" ] && echo yes";
  if (command.starts_with(head) && command.ends_with(tail) &&
      command.size() >= head.size() + tail.size()) {
    const std::string folder =
        command.substr(head.size(), command.size() - head.size() - tail.size());
    std::error_code error;
    if (fs::is_directory(path_from_utf8(root + folder), error)) out("yes\n");
    return 0;
  }
  put(STD_ERROR_HANDLE, "fake-adb: unexpected shell command: " + command + "\n");
  return 2;
}

// Copies the folder `from` into `to` (both in the long form), entry by entry through the
// system: MinGW's fs::copy refuses a folder that exists already, its fs::copy_file a file
// whatever the options say, and its folder iteration mangles long-form paths.
void copy_folder(const std::wstring& from, const std::wstring& to) {
  if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("cannot create a folder");
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot list a folder");
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      copy_folder(from + L"\\" + name, to + L"\\" + name);
    } else if (!CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE)) {
      FindClose(search);
      throw std::runtime_error("cannot copy a file");
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Map names reach 255 characters, past MAX_PATH, unless a path has the long form, which the
// system takes as it stands: absolute (as every path here is), with backslashes only.
std::wstring long_form(fs::path path) {
  return L"\\\\?\\" + path.make_preferred().native();
}

int push(const std::string& root, const std::string& source, const std::string& target) {
  if (env(L"FAKE_ADB_PUSH_FAIL").value_or("").size() > 0) {
    if (const auto err = env(L"FAKE_ADB_PUSH_STDERR"); err && !err->empty())
      put(STD_ERROR_HANDLE, *err);
    out("adb: error: failed to copy '" + source + "' to '" + target +
        "': remote No space left on device\n");
    return 1;
  }
  // Like the real tool: an existing destination folder receives SOURCE under its own name.
  const fs::path from = path_from_utf8(source);
  fs::path to = path_from_utf8(root + target);
  std::error_code missing;
  if (fs::is_directory(to, missing)) to /= from.filename();
  try {
    if (const auto upload = env(L"FAKE_ADB_PUSH_UPLOAD"); upload && !upload->empty()) {
      fs::copy_file(from.parent_path().parent_path() / "map.zip", path_from_utf8(*upload),
                    fs::copy_options::overwrite_existing);
    }
    fs::create_directories(to);
    copy_folder(long_form(from), long_form(to));
  } catch (const std::exception& e) {
    put(STD_ERROR_HANDLE, std::string("fake-adb: ") + e.what() + "\n");
    return 1;
  }
  if (const auto note = env(L"FAKE_ADB_PUSH_NOTE"); note && !note->empty()) out(*note + "\n");
  out(source + "/: 1 file pushed, 0 skipped.\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(dara::test::narrow_escaped(argv[i]));
  if (const auto log = env(L"FAKE_ADB_LOG"); log && !log->empty()) {
    std::string line;
    for (const std::string& arg : args) line += (line.empty() ? "" : "\t") + arg;
    if (std::FILE* file = _wfopen(dara::test::widen_escaped(*log).c_str(), L"ab")) {
      std::fputs((line + "\n").c_str(), file);
      std::fclose(file);
    }
  }
  if (const auto seconds = env(L"FAKE_ADB_SLEEP"); seconds && !seconds->empty())
    Sleep(static_cast<DWORD>(std::stod(*seconds) * 1000));
  const std::string root = env(L"FAKE_ADB_ROOT").value_or("/nonexistent");

  std::string serial;
  std::size_t at = 0;
  if (args.size() >= 2 && args[0] == "-s") {
    serial = args[1];
    at = 2;
    if (!scan_listing(serial).listed) {
      out("adb: error: failed to get feature set: device '" + serial + "' not found\n");
      return 1;
    }
  } else if (args.empty() || args[0] != "devices") {
    if (scan_listing("").ready > 1) {
      out("adb: error: failed to get feature set: more than one device/emulator\n");
      return 1;
    }
  }
  const auto arg = [&](std::size_t i) {
    return at + i < args.size() ? args[at + i] : std::string();
  };
  if (arg(0) == "devices") {
    out(listing());
    return 0;
  }
  if (arg(0) == "shell") return shell(root, serial, arg(1));
  if (arg(0) == "push") return push(root, arg(1), arg(2));
  std::string all;
  for (std::size_t i = at; i < args.size(); ++i) all += (i == at ? "" : " ") + args[i];
  put(STD_ERROR_HANDLE, "fake-adb: unexpected command: " + all + "\n");
  return 2;
}
