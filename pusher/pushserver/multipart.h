// A streaming parser for multipart/form-data request bodies.
//
// The push endpoint receives archives of hundreds of megabytes, so the body is parsed as it
// arrives, chunk by chunk, and each part's content is handed on in the largest pieces the
// chunks allow, straight out of the caller's buffers. Only a possible start of a delimiter at
// the end of a chunk is held back until the next chunk decides it. No I/O happens here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dara {

struct PartHeaders {
  std::string name;
  std::string filename;
  bool has_filename = false;  // filename="" is an empty name, not a missing one
  std::string content_type;
};

class MultipartParser {
 public:
  using PartHandler = std::function<bool(const PartHeaders&)>;
  using DataHandler = std::function<bool(const char*, std::size_t)>;

  // `boundary` as multipart_boundary() gives it, without the leading "--".
  explicit MultipartParser(std::string_view boundary);

  // Feeds the next chunk of the body. `on_part` is called at the start of each part with its
  // headers, `on_data` with the part's content in pieces that never include delimiter bytes.
  // Returns false when a handler returns false or the body is malformed; the parser then
  // stays failed. Bytes after the closing delimiter are ignored.
  bool feed(const char* data, std::size_t size, const PartHandler& on_part,
            const DataHandler& on_data);

  // True once the closing delimiter ("--boundary--") has been seen.
  bool complete() const { return state_ == State::kEpilogue; }

  // The end of what it was given that it holds back until the next chunk tells whether a
  // delimiter starts there. Inside a part's content, these are the bytes that come next.
  std::string_view held() const { return held_; }

  // Largest header section of one part, its closing empty line included.
  static constexpr std::size_t kMaxHeaderBytes = 8192;

 private:
  enum class State {
    kPreamble,
    kAfterBoundary,  // just after "--boundary": "--", padding or CRLF follows
    kClosingDash,
    kPadding,
    kDelimiterLf,
    kHeaders,
    kContent,
    kEpilogue,
    kFailed,
  };

  // Both consume a prefix of [data, data + size) and return its length.
  std::size_t scan_content(const char* data, std::size_t size, const DataHandler& on_data);
  std::size_t read_headers(const char* data, std::size_t size, const PartHandler& on_part);
  // The padding and the "--" or CRLF after a boundary, one byte at a time.
  void read_delimiter_end(char c);

  std::string delimiter_;     // "\r\n--" + boundary
  std::string held_;          // the end of the last chunk, when it may begin a delimiter
  std::string joined_;        // scratch for deciding the held bytes
  std::string header_block_;  // the delimiter line's CRLF, then the header section read so far
  State state_ = State::kPreamble;
};

// The boundary parameter of a multipart/form-data Content-Type value; nullopt when the value
// is another type or lacks a valid boundary (1 to 70 characters of the allowed set).
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace dara
