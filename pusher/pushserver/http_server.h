// The HTTP layer: a loopback server on Boost.Beast that reads each request head within its
// limits and hands the request to a handler on a thread of its own, with the body read as it
// arrives. One request per connection. Only http_server.cpp includes Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"

namespace dara::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent, query included
  std::string path;    // the target's path, percent-decoded
  std::string query;   // after '?', as sent
  Fields headers;
  int local_port = 0;

  // The first value of the header `name` (any case), or "".
  std::string header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  // The percent-decoded value of the query parameter `name`, or nothing.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  Fields headers;
};

// The request body broke off, was malformed, or passed the body limit.
struct BodyError : std::runtime_error {
  BodyError(const std::string& what, bool over_limit)
      : std::runtime_error(what), too_large(over_limit) {}
  bool too_large;
};

// The request body, de-chunked when it came chunked, counted against the body limit as it
// arrives. A request with neither Content-Length nor chunked coding has an empty body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `size` bytes into `out`; 0 once the body has ended. Throws BodyError.
  virtual std::size_t read(char* out, std::size_t size) = 0;

  // Whether read_to_file() can, from here on, move the body into a file inside the kernel,
  // without it passing through this process.
  virtual bool reads_to_file_in_kernel() { return false; }
  // Up to `size` bytes of the body appended to `file`, once reads_to_file_in_kernel(); 0 once
  // the body has ended. Throws BodyError, and std::system_error when the file cannot be
  // written; std::logic_error when the body cannot be moved so.
  virtual std::size_t read_to_file(platform::File& file, std::size_t size);
};

struct Limits {
  std::size_t max_connections = 256;  // requests under way; past it, new ones get 503 at once
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_header_fields = 100;
  std::uint64_t max_body_bytes = 0;
  std::chrono::milliseconds head_timeout{5000};   // the whole request head
  std::chrono::milliseconds read_timeout{60000};  // each read of the body
  std::chrono::milliseconds write_timeout{30000};
  int backlog = 128;
};

// Runs on the request's head before anything else; answering sets res.status.
using Guard = std::function<bool(const Request& req, Response& res)>;
// Runs on a thread of its own; may read the body or leave it.
using Handler = std::function<void(const Request& req, BodyReader& body, Response& res)>;
// Sees every request and its answer once the answer is sent.
using Logger = std::function<void(const Request& req, const Response& res)>;

// The address cannot be bound: another program, most likely another copy of this one,
// holds the port.
struct PortUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server(Limits limits, Guard guard, Handler handler, Logger logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host`:`port` (0: a port the OS picks) and returns the bound port. Never lets a
  // second process bind the same port beside a running one. Throws PortUnavailable.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns once every connection has ended.
  void serve();
  // Stops accepting; from any thread. Connections under way go on to their end.
  void stop();
  bool is_running() const;

  struct State;  // all of it lives in http_server.cpp

 private:
  std::shared_ptr<State> state_;
};

// The status of one GET of `path` at `host`:`port`, within `timeout` for all of it; nothing
// when no answer came. Reads no more than the status line.
std::optional<int> get_status(const std::string& host, int port, const std::string& path,
                              std::chrono::milliseconds timeout);

// --- pure rules ---

// `text` with its %XX escapes decoded (and '+' as a space when `plus_is_space`); nothing
// when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace dara::http
