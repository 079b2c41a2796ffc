// UTF-8 bytes to UTF-16 and back without loss, for the environment and the command line, which
// are UTF-16 on Windows: a byte that starts no well-formed UTF-8 sequence travels as the lone
// surrogate U+DC00 + byte (the "surrogateescape" scheme), so that tests can hand the fake tool
// output bytes that are not text. Header-only: the fake tool uses it without the test library.
#pragma once

#include <string>
#include <string_view>

#include "utf8.h"

namespace dara::test {

inline std::wstring widen_escaped(std::string_view bytes) {
  std::wstring wide;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8::sequence_length(bytes, at);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    if (length == 0) {
      wide += static_cast<wchar_t>(0xDC00 + byte(0));
      ++at;
      continue;
    }
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = byte(0) & LEAD_MASK[length];
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
    if (code >= 0x10000) {
      code -= 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (code >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code);
    }
    at += length;
  }
  return wide;
}

inline std::string narrow_escaped(std::wstring_view wide) {
  std::string bytes;
  for (std::size_t at = 0; at < wide.size(); ++at) {
    char32_t code = wide[at];
    if (code >= 0xD800 && code <= 0xDBFF && at + 1 < wide.size() && wide[at + 1] >= 0xDC00 &&
        wide[at + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[++at] - 0xDC00);
    } else if (code >= 0xDC80 && code <= 0xDCFF) {
      bytes += static_cast<char>(code - 0xDC00);
      continue;
    }
    if (code < 0x80) {
      bytes += static_cast<char>(code);
    } else if (code < 0x800) {
      bytes += static_cast<char>(0xC0 | (code >> 6));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes += static_cast<char>(0xE0 | (code >> 12));
      bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (code >> 18));
      bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return bytes;
}

}  // namespace dara::test
