// Locating and running adb, and the table of every command line sent to it.
#include "adb_bridge.h"

#include <system_error>

#include "child_process.h"
#include "utf8_path.h"

namespace dara::bridge {
namespace {

namespace fs = std::filesystem;

AdbResult run(const Context& context, const CommandLine& command) {
  return _adb_run(context, command.args, command.timeout);
}

}  // namespace

namespace commands {

CommandLine devices() {
  return {{"devices"}};
}

CommandLine model() {
  return {{"shell", "getprop", "ro.product.model"}};
}

// The headset's shell prints "yes" only when the folder exists there.
CommandLine probe(std::string_view folder) {
  return {{"shell", "[ -d \"" + std::string(folder) + "\" ] && echo yes"}};
}

CommandLine push(const fs::path& local, std::string_view target_folder) {
  return {{"push", utf8(local), std::string(target_folder)}, PUSH_TIMEOUT};
}

}  // namespace commands

fs::path shipped_adb_path(const fs::path& base, bool is_win) {
  return base / "bin" / (is_win ? "adb.exe" : "adb");
}

std::optional<fs::path> _adb(const Context& context) {
  const fs::path shipped = shipped_adb_path(context.BASE, IS_WIN);
  std::error_code ec;
  if (fs::exists(shipped, ec)) return shipped;
  return proc::find_in_path("adb", proc::search_path(), IS_WIN);
}

AdbResult _adb_run(const Context& context, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  const std::optional<fs::path> tool = _adb(context);
  if (!tool) throw proc::RunFailed("adb: no tool found");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(utf8(*tool));
  argv.insert(argv.end(), args.begin(), args.end());

  const proc::Finished finished = proc::run(argv, timeout);
  std::optional<std::string> out = decode_output(finished.out);
  std::optional<std::string> err = decode_output(finished.err);
  if (!out || !err) throw proc::RunFailed("adb: output is not valid UTF-8");
  return AdbResult{finished.exit_status, std::move(*out), std::move(*err)};
}

DeviceState _device_state(const Context& context, std::chrono::milliseconds timeout) {
  if (!_adb(context)) return DeviceState::no_adb;
  CommandLine listing = commands::devices();
  listing.timeout = timeout;
  try {
    return state_from_listing(run(context, listing).out);
  } catch (const proc::TimedOut&) {
    return DeviceState::none;
  } catch (const proc::RunFailed&) {
    return DeviceState::none;
  }
}

std::string model(const Context& context) {
  return model_from_output(run(context, commands::model()).out);
}

std::optional<std::string> _find_target(const Context& context, std::chrono::milliseconds timeout) {
  for (const std::string& folder : QUEST_PATHS) {
    CommandLine probe = commands::probe(folder);
    probe.timeout = timeout;
    if (probe_hit(run(context, probe).out)) return folder;
  }
  return std::nullopt;
}

AdbResult push(const Context& context, const fs::path& local, std::string_view target_folder) {
  return run(context, commands::push(local, target_folder));
}

}  // namespace dara::bridge
