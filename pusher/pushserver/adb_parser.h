// What the device bridge reads from adb's answers: pure functions, no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dara::bridge {

// The headset's connection state; its wire code reaches the page unchanged. no_permission:
// the host has not given this user access to the USB device. several: more than one ready
// device, and no rule picks one of them.
enum class DeviceState { no_adb, none, offline, unauthorized, no_permission, ok, several };

// "no_adb", "none", "offline", "unauthorized", "no_permission", "ok" or "several".
std::string_view wire_code(DeviceState state);

// One line of the device listing.
struct ListedDevice {
  std::string serial;
  DeviceState state;  // ok, unauthorized, no_permission or offline
  bool operator==(const ListedDevice&) const = default;
};

// Every device of the standard output of "adb devices", in order. The first line is the
// tool's header, whatever it says.
std::vector<ListedDevice> parse_listing(std::string_view devices_output);

// The device that later commands name, and the state reported for it.
struct DeviceChoice {
  DeviceState state = DeviceState::none;
  std::optional<std::string> serial;  // set when the state is ok
  bool operator==(const DeviceChoice&) const = default;
};

// Chooses among the listed devices. `requested`, when it names a ready device, wins.
// Otherwise: the one ready device whatever its model; among several ready devices, the one
// whose model (from `models`, by serial) starts with "Quest", or several when that is not
// exactly one. With no ready device, the first listed device's state, or none.
DeviceChoice choose_device(const std::vector<ListedDevice>& devices,
                           const std::map<std::string, std::string>& models,
                           const std::optional<std::string>& requested);

// True when the models of the ready devices are worth asking for: with more than one ready,
// the choice needs them, and the page shows them to let the user choose.
bool needs_models(const std::vector<ListedDevice>& devices);

// The model text from the output of the model query.
std::string model_from_output(std::string_view out);

// True when a folder probe's output reports a hit.
bool probe_hit(std::string_view out);

// The `error` text of a failed copy: the tool's standard error as written; when that is empty,
// the "adb: error:" lines of its standard output (where the real tool reports); else a
// fixed text.
std::string push_error_text(std::string_view err, std::string_view out);

// Why a copy failed, from its error text: "storage_full", "disconnected", "permission" or
// "other".
std::string_view copy_failure_reason(std::string_view error_text);

// Decodes captured bytes as UTF-8 and normalises CRLF and lone CR to LF.
// Returns nothing when the bytes are not valid UTF-8.
std::optional<std::string> decode_output(std::string_view raw);

}  // namespace dara::bridge
