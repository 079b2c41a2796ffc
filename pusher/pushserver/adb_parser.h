// What the device bridge reads from adb's answers: pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dara::bridge {

// The headset's connection state; its wire code reaches the page unchanged.
enum class DeviceState { no_adb, none, offline, unauthorized, ok };

// "no_adb", "none", "offline", "unauthorized" or "ok".
std::string_view wire_code(DeviceState state);

// Device state from the standard output of "adb devices" (never no_adb): the first listed
// device decides.
DeviceState state_from_listing(std::string_view devices_output);

// The model text from the output of the model query.
std::string model_from_output(std::string_view out);

// True when a folder probe's output reports a hit.
bool probe_hit(std::string_view out);

// The `error` text of a failed copy: the tool's standard error as written; when that is empty,
// the "adb: error:" lines of its standard output (where the real tool reports); else a
// fixed text.
std::string push_error_text(std::string_view err, std::string_view out);

// Decodes captured bytes as UTF-8 and normalises CRLF and lone CR to LF.
// Returns nothing when the bytes are not valid UTF-8.
std::optional<std::string> decode_output(std::string_view raw);

}  // namespace dara::bridge
