/*
 * Splits a multipart/form-data body, fed in chunks of varying size, into part headers and part
 * content for two handlers. feed() runs a state machine: scanning for the delimiter, reading the
 * bytes that end its line, then collecting a header section, after which scanning starts again for
 * that part's content. What a chunk leaves undecided stays in held_ or header_block_, so chunks
 * must arrive in body order. The parameter parser serves both the parts' Content-Disposition and
 * the request's Content-Type.
 */
#include "multipart.h"

#include <algorithm>
#include <cstring>

#include "ascii.h"

namespace dara {
namespace {

// HTTP's optional white space.
constexpr std::string_view kWhitespace = " \t";

void skip_whitespace(std::string_view s, std::size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
}

// A quoted string starting at s[at] == '"'. Browsers that escape use a backslash only before
// '"' and '\', while file names sent verbatim may hold other backslashes (Windows paths), so
// only those two pairs are unescaped.
std::optional<std::string> read_quoted(std::string_view s, std::size_t& at) {
  std::string value;
  for (++at; at < s.size(); ++at) {
    const char c = s[at];
    if (c == '"') {
      ++at;
      return value;
    }
    // Stepping over the backslash makes the next line append the escaped character: a\"b gives
    // a"b, while in C:\map.zip the backslash stands before an m and is kept.
    if (c == '\\' && at + 1 < s.size() && (s[at + 1] == '"' || s[at + 1] == '\\')) ++at;
    value += s[at];
  }
  // The input ended before a closing quote, which makes the caller refuse the whole list.
  return std::nullopt;
}

// The "; name=value" list that follows a header's main value. `on_param` gets each pair,
// names as sent; false when the list is malformed.
bool parse_parameters(std::string_view s,
                      const std::function<void(std::string_view, std::string)>& on_param) {
  std::size_t at = 0;
  for (;;) {
    skip_whitespace(s, at);
    if (at == s.size()) return true;
    if (s[at] != ';') return false;
    ++at;
    skip_whitespace(s, at);
    // Empty entries, as in "a=1;;b=2" or after a final ";", are skipped; a ";" found here is left
    // for the next round to consume.
    if (at == s.size() || s[at] == ';') continue;
    const std::size_t name_end = s.find_first_of("=; \t", at);
    // Refuses a name that runs to the end without "=", and an entry that starts with "=".
    if (name_end == std::string_view::npos || name_end == at) return false;
    const std::string_view name = s.substr(at, name_end - at);
    at = name_end;
    skip_whitespace(s, at);
    if (at == s.size() || s[at] != '=') return false;
    ++at;
    skip_whitespace(s, at);
    std::string value;
    if (at < s.size() && s[at] == '"') {
      std::optional<std::string> quoted = read_quoted(s, at);
      if (!quoted) return false;
      value = std::move(*quoted);
    } else {
      // An unquoted value stops at white space, and the next round then insists on ";" or the end,
      // so "name=a b" is refused at the b.
      const std::size_t value_end = std::min(s.find_first_of("; \t", at), s.size());
      value = s.substr(at, value_end - at);
      at = value_end;
    }
    // Pairs are handed over as they are read, so those before a malformed spot have already been
    // delivered when false is returned; callers must check the result before using them.
    on_param(name, std::move(value));
  }
}

// Splits "type; parameters" into the trimmed type and the parameter list.
std::pair<std::string_view, std::string_view> split_main_value(std::string_view value) {
  // Without a semicolon the type is the whole value and the parameter list is empty; otherwise the
  // list keeps its leading ";", which parse_parameters expects.
  const std::size_t semicolon = std::min(value.find(';'), value.size());
  return {ascii::trim(value.substr(0, semicolon), kWhitespace), value.substr(semicolon)};
}

bool parse_content_disposition(std::string_view value, PartHeaders& headers) {
  const auto [type, parameters] = split_main_value(value);
  if (!ascii::iequals(type, "form-data")) return false;
  bool has_name = false;
  const bool well_formed =
      parse_parameters(parameters, [&](std::string_view name, std::string param) {
        // The first "name" and the first "filename" count; repeats and other parameters are
        // ignored.
        if (ascii::iequals(name, "name") && !has_name) {
          headers.name = std::move(param);
          has_name = true;
        } else if (ascii::iequals(name, "filename") && !headers.has_filename) {
          headers.filename = std::move(param);
          headers.has_filename = true;
        }
      });
  return well_formed && has_name;
}

// The header lines of one part, each ending in CRLF.
bool parse_part_headers(std::string_view lines, PartHeaders& headers) {
  bool has_disposition = false;
  while (!lines.empty()) {
    // Relies on the CRLF that ends each line: were it missing, npos + 2 would wrap around and
    // remove the wrong number of bytes.
    const std::size_t line_end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, line_end);
    lines.remove_prefix(line_end + 2);
    const std::size_t colon = line.find(':');
    // Also refuses folded continuation lines, which start with whitespace.
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(kWhitespace) != std::string_view::npos) {
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = ascii::trim(line.substr(colon + 1), kWhitespace);
    if (ascii::iequals(name, "Content-Disposition")) {
      if (has_disposition || !parse_content_disposition(value, headers)) return false;
      has_disposition = true;
    } else if (ascii::iequals(name, "Content-Type")) {
      headers.content_type = value;
    }
  }
  return has_disposition;
}

bool is_boundary_char(char c) {
  // The cast matters because isalnum is undefined for negative values other than EOF, which a
  // plain char above 127 may become.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

MultipartParser::MultipartParser(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)),
      // The first delimiter may open the body, where no CRLF precedes it: start as if one had.
      held_("\r\n") {}

bool MultipartParser::feed(const char* data, std::size_t size, const PartHandler& on_part,
                           const DataHandler& on_data) {
  // Each step reports how many bytes it consumed, so one chunk can pass through several states and
  // even several parts.
  std::size_t at = 0;
  while (at < size && state_ != State::kFailed && state_ != State::kEpilogue) {
    switch (state_) {
      case State::kPreamble:
      case State::kContent:
        at += scan_content(data + at, size - at, on_data);
        break;
      case State::kHeaders:
        at += read_headers(data + at, size - at, on_part);
        break;
      default:
        read_delimiter_end(data[at++]);
        break;
    }
  }
  return state_ != State::kFailed;
}

std::size_t MultipartParser::scan_content(const char* data, std::size_t size,
                                          const DataHandler& on_data) {
  const bool keep = state_ == State::kContent;
  // Preamble bytes are dropped here. A refusing data handler fails the parser, and the callers
  // then report the whole chunk as consumed to end the loop in feed().
  const auto pass = [&](const char* bytes, std::size_t length) {
    if (keep && length > 0 && !on_data(bytes, length)) state_ = State::kFailed;
    return state_ != State::kFailed;
  };
  const std::size_t delimiter_size = delimiter_.size();
  const auto matches_at = [&](const char* p, std::size_t available) {
    // Compares only the bytes at hand, so a cut-off delimiter at the end also matches; callers
    // must check the length before taking it as complete.
    return std::memcmp(p, delimiter_.data(), std::min(available, delimiter_size)) == 0;
  };

  if (!held_.empty()) {
    // Join the held bytes with just enough new ones to tell whether a delimiter starts in them.
    const std::size_t held = held_.size();
    joined_.assign(held_);
    joined_.append(data, std::min(size, delimiter_size - 1));
    std::size_t start = 0;
    while (start < held && !matches_at(joined_.data() + start, joined_.size() - start)) ++start;
    if (!pass(joined_.data(), start)) return size;
    if (start == held) {
      held_.clear();
    } else if (joined_.size() - start >= delimiter_size) {
      held_.clear();
      state_ = State::kAfterBoundary;
      // Counts new bytes only, since the held ones were consumed by an earlier call. With boundary
      // X, a body opening with "--X" joins to the five-byte delimiter, and 0 + 5 - 2 = 3 bytes are
      // taken.
      return start + delimiter_size - held;
    } else {
      // Still undecided, which means the whole chunk was joined.
      held_.assign(joined_, start);
      return size;
    }
  }

  std::size_t from = 0;
  // The delimiter starts with a carriage return and holds no other, so only these bytes need a
  // comparison and a failed match can resume one byte later.
  while (const void* found = std::memchr(data + from, '\r', size - from)) {
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    const std::size_t available = size - at;
    if (matches_at(data + at, available)) {
      // Content ends before the delimiter's CRLF, which is therefore never handed on as data.
      if (!pass(data, at)) return size;
      if (available < delimiter_size) {
        held_.assign(data + at, available);
        return size;
      }
      state_ = State::kAfterBoundary;
      return at + delimiter_size;
    }
    from = at + 1;
  }
  pass(data, size);
  return size;
}

void MultipartParser::read_delimiter_end(char c) {
  switch (state_) {
    case State::kAfterBoundary:
    case State::kPadding:
      // The closing "--" must follow the boundary directly; after padding a dash fails the body.
      if (c == '-' && state_ == State::kAfterBoundary) {
        state_ = State::kClosingDash;
      } else if (c == ' ' || c == '\t') {
        state_ = State::kPadding;
      } else if (c == '\r') {
        state_ = State::kDelimiterLf;
      } else {
        // Another byte here means that the boundary was only the start of a longer text, such as
        // "--XY" for boundary X, and the body is refused.
        state_ = State::kFailed;
      }
      break;
    case State::kClosingDash:
      state_ = c == '-' ? State::kEpilogue : State::kFailed;
      break;
    case State::kDelimiterLf:
      if (c == '\n') {
        state_ = State::kHeaders;
        header_block_.assign("\r\n");
      } else {
        state_ = State::kFailed;
      }
      break;
    default:
      state_ = State::kFailed;
      break;
  }
}

std::size_t MultipartParser::read_headers(const char* data, std::size_t size,
                                          const PartHandler& on_part) {
  // The block starts with the delimiter line's CRLF, so an empty section ends it at once.
  const std::size_t capacity = kMaxHeaderBytes + 2;
  const std::size_t old_size = header_block_.size();
  const std::size_t taken = std::min(size, capacity - old_size);
  header_block_.append(data, taken);
  // Backs up three bytes because the four-byte terminator may straddle two chunks, with as little
  // as its last byte in the new one.
  const std::size_t end = header_block_.find("\r\n\r\n", old_size < 3 ? 0 : old_size - 3);
  if (end == std::string::npos) {
    // The block is full and has no end in it; failing here also keeps the room computed above from
    // being zero on a later call.
    if (header_block_.size() == capacity) state_ = State::kFailed;
    return taken;
  }
  PartHeaders headers;
  // Skips the leading CRLF and keeps the one that ends the last header line: for CRLF, "A: b",
  // CRLF, CRLF, end is 6 and the six bytes from offset 2 are "A: b" with its CRLF. An empty
  // section is refused for lack of a Content-Disposition.
  if (!parse_part_headers(std::string_view(header_block_).substr(2, end), headers) ||
      !on_part(headers)) {
    state_ = State::kFailed;
    return taken;
  }
  state_ = State::kContent;
  // The append may have copied content bytes too; only those up to the empty line count as
  // consumed, so feed() gives the rest to scan_content. In the example above, with old_size 2,
  // that is 6 + 4 - 2 = 8.
  return end + 4 - old_size;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto [type, parameters] = split_main_value(content_type);
  if (!ascii::iequals(type, "multipart/form-data")) return std::nullopt;
  std::optional<std::string> boundary;
  const bool well_formed =
      parse_parameters(parameters, [&](std::string_view name, std::string value) {
        if (ascii::iequals(name, "boundary") && !boundary) boundary = std::move(value);
      });
  // The empty check must come before back(), which is undefined on an empty string. A space is
  // allowed inside a boundary but not at its end.
  if (!well_formed || !boundary || boundary->empty() || boundary->size() > 70 ||
      boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) {
    return std::nullopt;
  }
  return boundary;
}

}  // namespace dara
