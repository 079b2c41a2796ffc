// Locating and running adb, and the table of every command line sent to it.
#include "adb_bridge.h"

#include <system_error>

#include "child_process.h"
#include "utf8.h"
#include "utf8_path.h"

namespace dara::bridge {
namespace {

namespace fs = std::filesystem;

AdbResult run(const Context& context, const CommandLine& command) {
  return _adb_run(context, command.args, command.timeout);
}

// Puts "-s" and the serial in front, because adb takes its device option before the subcommand:
// {"push", a, b} becomes {"-s", serial, "push", a, b}.
std::vector<std::string> naming(const std::string& serial, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", serial});
  return args;
}

// Returns the raw bytes of the run, leaving each caller to choose how strictly to decode them. The
// tool is looked up again on every run, so it may be missing here even after an earlier check
// found it.
proc::Finished run_tool(const Context& context, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
  const std::optional<fs::path> tool = _adb(context);
  if (!tool) throw proc::RunFailed("adb: no tool found");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path_to_utf8(*tool));
  argv.insert(argv.end(), args.begin(), args.end());
  return proc::run(argv, timeout);
}

}  // namespace

namespace commands {

CommandLine devices() {
  return {{"devices"}};
}

CommandLine model(const std::string& serial) {
  return {naming(serial, {"shell", "getprop", "ro.product.model"})};
}

// The headset's shell prints "yes" only when the folder exists there.
CommandLine probe(const std::string& serial, std::string_view folder) {
  // The test is one argument because the device's shell parses it; a missing folder prints
  // nothing.
  return {naming(serial, {"shell", "[ -d \"" + std::string(folder) + "\" ] && echo yes"})};
}

CommandLine push(const std::string& serial, const fs::path& local, std::string_view target_folder) {
  return {naming(serial, {"push", path_to_utf8(local), std::string(target_folder)}), PUSH_TIMEOUT};
}

}  // namespace commands

fs::path shipped_adb_path(const fs::path& base, bool is_win) {
  return base / "bin" / (is_win ? "adb.exe" : "adb");
}

std::optional<fs::path> _adb(const Context& context) {
  const fs::path shipped = shipped_adb_path(context.BASE, IS_WIN);
  // The error_code overload makes a failed check count as absent, so the search falls through to
  // PATH.
  std::error_code ec;
  if (fs::exists(shipped, ec)) return shipped;
  return proc::find_in_path("adb", proc::search_path(), IS_WIN);
}

AdbResult _adb_run(const Context& context, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  const proc::Finished finished = run_tool(context, args, timeout);
  std::optional<std::string> out = decode_output(finished.out);
  std::optional<std::string> err = decode_output(finished.err);
  if (!out || !err) throw proc::RunFailed("adb: output is not valid UTF-8");
  return AdbResult{finished.exit_status, std::move(*out), std::move(*err)};
}

// Runs the listing, then one model query per ready device when several are ready, each with its
// own timeout: three ready devices at the default 20 s can take up to 4 x 20 = 80 s.
DeviceReport _device_state(const Context& context, const std::optional<std::string>& requested,
                           std::chrono::milliseconds timeout) {
  DeviceReport report;
  // Checked first, because a missing tool would otherwise surface as RunFailed and be reported as
  // none.
  if (!_adb(context)) {
    report.choice.state = DeviceState::no_adb;
    return report;
  }
  CommandLine listing = commands::devices();
  listing.timeout = timeout;
  try {
    report.devices = parse_listing(run(context, listing).out);
  } catch (const proc::TimedOut&) {
    report.listing_timed_out = true;
    return report;
  } catch (const proc::RunFailed&) {
    return report;
  }
  if (needs_models(report.devices)) {
    for (const ListedDevice& device : report.devices) {
      if (device.state != DeviceState::ok) continue;
      CommandLine query = commands::model(device.serial);
      query.timeout = timeout;
      try {
        // The right side is evaluated before the map is indexed, so a failed query leaves no
        // entry, rather than an empty model.
        report.models[device.serial] = model_from_output(run(context, query).out);
      } catch (const proc::TimedOut&) {
      } catch (const proc::RunFailed&) {
      }
    }
  }
  report.choice = choose_device(report.devices, report.models, requested);
  return report;
}

std::string model(const Context& context, const std::string& serial) {
  return model_from_output(run(context, commands::model(serial)).out);
}

std::optional<std::string> _find_target(const Context& context, const std::string& serial,
                                        std::chrono::milliseconds timeout) {
  // Stops at the first hit, so the order of QUEST_PATHS is the preference. A probe that throws
  // ends the search instead of moving on to the next folder; exit statuses are not looked at.
  for (const std::string& folder : QUEST_PATHS) {
    CommandLine probe = commands::probe(serial, folder);
    probe.timeout = timeout;
    if (probe_hit(run(context, probe).out)) return folder;
  }
  return std::nullopt;
}

AdbResult push(const Context& context, const std::string& serial, const fs::path& local,
               std::string_view target_folder) {
  const CommandLine copy = commands::push(serial, local, target_folder);
  // Calls run_tool directly, since _adb_run would throw on invalid UTF-8 and lose the exit status
  // of a copy that may have succeeded.
  const proc::Finished finished = run_tool(context, copy.args, copy.timeout);
  const auto text = [](std::string_view raw) {
    // The dereference relies on with_replacements giving valid UTF-8, the one condition under
    // which decode_output returns a value.
    return *decode_output(utf8::with_replacements(raw));
  };
  return AdbResult{finished.exit_status, text(finished.out), text(finished.err)};
}

}  // namespace dara::bridge
