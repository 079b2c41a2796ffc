// Reading adb's answers: the device listing, the model, the folder probe, a copy's failure.
#include "adb_parser.h"

#include "ascii.h"
#include "utf8.h"

namespace dara::bridge {
namespace {

// Cuts the first line (up to a CR or LF) off `text` and returns it.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, end);
  // Removes one separator only, so "a\r\nb" yields "a", "" and "b"; callers must expect the empty
  // line. The npos case is handled apart because npos + 1 wraps to 0 and would remove nothing.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The state of a device line's text after its serial number.
DeviceState listed_state(std::string_view rest) {
  const std::string_view word = rest.substr(0, rest.find_first_of(ascii::WHITESPACE));
  if (word == "device") return DeviceState::ok;
  if (word == "unauthorized") return DeviceState::unauthorized;
  // Linux, when the user may not open the USB device: "no permissions (missing udev
  // rules? ...); see [...]".
  if (rest.starts_with("no permissions")) return DeviceState::no_permission;
  // Every other word, and an empty text, counts as offline: the device is listed but cannot be
  // used.
  return DeviceState::offline;
}

bool is_ready(const ListedDevice& device) {
  return device.state == DeviceState::ok;
}

std::size_t count_ready(const std::vector<ListedDevice>& devices) {
  std::size_t ready = 0;
  for (const ListedDevice& device : devices) ready += is_ready(device) ? 1 : 0;
  return ready;
}

bool is_requested_ready(const std::vector<ListedDevice>& devices,
                        const std::optional<std::string>& requested) {
  if (!requested) return false;
  for (const ListedDevice& device : devices) {
    if (is_ready(device) && device.serial == *requested) return true;
  }
  return false;
}

// Text markers of the real tool's failure messages, in the order they are checked.
struct ReasonMarker {
  std::string_view text;
  std::string_view reason;
};
// The first marker found wins, whatever its position in the text: a message with both "Read-only
// file system" and "Broken pipe" gives "permission". Matching is case-sensitive.
constexpr ReasonMarker REASON_MARKERS[] = {
    {"No space left on device", "storage_full"},
    {"Read-only file system", "permission"},
    {"Permission denied", "permission"},
    {"Operation not permitted", "permission"},
    {"device offline", "disconnected"},
    {"no devices/emulators found", "disconnected"},
    {"not found", "disconnected"},
    {"couldn't read from device", "disconnected"},
    {"failed to read copy response", "disconnected"},
    {"protocol fault", "disconnected"},
    {"Connection reset by peer", "disconnected"},
    {"Broken pipe", "disconnected"},
    {"device still authorizing", "disconnected"},
    {"device unauthorized", "disconnected"},
};

}  // namespace

std::string_view wire_code(DeviceState state) {
  // Without a default label, compilers can warn when a new state has no case here.
  switch (state) {
    case DeviceState::no_adb:
      return "no_adb";
    case DeviceState::none:
      return "none";
    case DeviceState::offline:
      return "offline";
    case DeviceState::unauthorized:
      return "unauthorized";
    case DeviceState::no_permission:
      return "no_permission";
    case DeviceState::ok:
      return "ok";
    case DeviceState::several:
      return "several";
  }
  return "none";
}

std::vector<ListedDevice> parse_listing(std::string_view devices_output) {
  std::vector<ListedDevice> devices;
  // Trimming first keeps leading blank lines from being taken for the header.
  std::string_view rest = ascii::trim(devices_output);
  next_line(rest);  // the header, whatever it says
  while (!rest.empty()) {
    const std::string_view line = ascii::trim(next_line(rest));
    // Skips blank lines, including the empty one next_line yields inside each CRLF.
    if (line.empty()) continue;
    const std::size_t gap = line.find_first_of(ascii::WHITESPACE);
    const std::string_view serial = line.substr(0, gap);
    // A line holding only a serial gets an empty rest, and so is listed as offline.
    const std::string_view after =
        gap == std::string_view::npos ? std::string_view() : ascii::trim(line.substr(gap));
    devices.push_back({std::string(serial), listed_state(after)});
  }
  return devices;
}

bool needs_models(const std::vector<ListedDevice>& devices) {
  return count_ready(devices) > 1;
}

DeviceChoice choose_device(const std::vector<ListedDevice>& devices,
                           const std::map<std::string, std::string>& models,
                           const std::optional<std::string>& requested) {
  if (devices.empty()) return {DeviceState::none, std::nullopt};
  // A requested device that is absent or not ready is ignored, and the ordinary rules below apply.
  if (is_requested_ready(devices, requested)) return {DeviceState::ok, requested};
  const std::size_t ready = count_ready(devices);
  // No device is ready here, so the first one's state can never be ok.
  if (ready == 0) return {devices.front().state, std::nullopt};
  std::optional<std::string> chosen;
  std::size_t quests = 0;
  for (const ListedDevice& device : devices) {
    if (!is_ready(device)) continue;
    const auto model = models.find(device.serial);
    // A lone ready device is taken without looking at its model, which was not queried. With
    // several, an unknown model does not count as a Quest.
    if (ready == 1 || (model != models.end() && model->second.starts_with("Quest"))) {
      chosen = device.serial;
      ++quests;
    }
  }
  // With A "Quest 3" and B "Pixel 7", quests is 1 and A is chosen. Two Quests give 2, and no Quest
  // gives 0; both end as several.
  if (quests != 1) return {DeviceState::several, std::nullopt};
  return {DeviceState::ok, chosen};
}

std::string model_from_output(std::string_view out) {
  return std::string(ascii::trim(out));
}

bool probe_hit(std::string_view out) {
  // Looks for the word anywhere, so a trailing newline or other output around it does not hide a
  // hit.
  return out.find("yes") != std::string_view::npos;
}

// Expects text from decode_output, with lines ending in LF. Standard output is read only when
// standard error is blank; its marked lines are joined by newlines and the rest, such as progress
// lines, is dropped.
std::string push_error_text(std::string_view err, std::string_view out) {
  std::string text(ascii::trim(err));
  if (!text.empty()) return text;
  constexpr std::string_view marker = "adb: error:";
  std::string reported;
  while (!out.empty()) {
    const auto end = out.find('\n');
    const std::string_view line = ascii::trim(out.substr(0, end));
    if (line.starts_with(marker)) {
      if (!reported.empty()) reported += '\n';
      reported += line;
    }
    // The last line may lack a newline; going on would remove npos + 1 = 0 characters and loop
    // forever.
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return reported.empty() ? "adb push failed" : reported;
}

std::string_view copy_failure_reason(std::string_view error_text) {
  for (const ReasonMarker& marker : REASON_MARKERS) {
    if (error_text.find(marker.text) != std::string_view::npos) return marker.reason;
  }
  return "other";
}

// Checks validity on the whole input first, so no partial text is returned. Rewriting afterwards
// cannot split a character, because CR never occurs inside a multi-byte UTF-8 sequence.
std::optional<std::string> decode_output(std::string_view raw) {
  if (!utf8::is_valid(raw)) return std::nullopt;
  std::string text;
  text.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t cr = raw.find('\r');
    text.append(raw.substr(0, cr));
    if (cr == std::string_view::npos) break;
    text += '\n';
    raw.remove_prefix(cr + 1);
    // Swallows the LF of a CRLF pair, so the pair gives one newline: "a\r\nb\rc" becomes
    // "a\nb\nc", while "\r\r\n" becomes two newlines.
    if (!raw.empty() && raw.front() == '\n') raw.remove_prefix(1);
  }
  return text;
}

}  // namespace dara::bridge
