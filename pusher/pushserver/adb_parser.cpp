// Reading adb's answers: the device listing, the model, the folder probe, a copy's failure.
#include "adb_parser.h"

#include "ascii.h"

namespace dara::bridge {
namespace {

// Cuts the first line (up to a CR or LF) off `text` and returns it.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The second whitespace-separated field of a trimmed, non-empty line, or nothing.
std::optional<std::string_view> second_field(std::string_view line) {
  const std::size_t gap = line.find_first_of(ascii::WHITESPACE);
  if (gap == std::string_view::npos) return std::nullopt;
  const std::string_view rest = ascii::trim(line.substr(gap));
  return rest.substr(0, rest.find_first_of(ascii::WHITESPACE));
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

}  // namespace

std::string_view wire_code(DeviceState state) {
  switch (state) {
    case DeviceState::no_adb:
      return "no_adb";
    case DeviceState::none:
      return "none";
    case DeviceState::offline:
      return "offline";
    case DeviceState::unauthorized:
      return "unauthorized";
    case DeviceState::ok:
      return "ok";
  }
  return "none";
}

DeviceState state_from_listing(std::string_view devices_output) {
  std::string_view rest = ascii::trim(devices_output);
  next_line(rest);  // the header, whatever it says
  while (!rest.empty()) {
    const std::string_view line = ascii::trim(next_line(rest));
    if (line.empty()) continue;
    const std::optional<std::string_view> word = second_field(line);
    if (word == "unauthorized") return DeviceState::unauthorized;
    if (word == "device") return DeviceState::ok;
    return DeviceState::offline;
  }
  return DeviceState::none;
}

std::string model_from_output(std::string_view out) {
  return std::string(ascii::trim(out));
}

bool probe_hit(std::string_view out) {
  return out.find("yes") != std::string_view::npos;
}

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
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return reported.empty() ? "adb push failed" : reported;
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
