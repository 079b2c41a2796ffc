// A real HTTP layer server with small limits, for quick tests of the limits themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http_server.h"

namespace dara::http::test {

using namespace std::chrono_literals;

constexpr std::uint64_t BODY_LIMIT = 1 << 20;

// A server whose handler echoes how much body it read, or blocks on `release` for "/hold".
class SmallServer {
 public:
  // Binds before the thread starts, so port() is valid once the constructor returns.
  explicit SmallServer(Limits limits = small_limits()) {
    server_ = std::make_unique<Server>(
        limits, [](const Request&, Response&) { return true; },
        [this](const Request& req, BodyReader& body, Response& res) {
          // The count goes up before the wait, so a test can watch `holding` to learn that a
          // handler is occupied.
          if (req.path == "/hold") {
            ++holding;
            release_.wait();
          }
          std::uint64_t total = 0;
          char buffer[4096];
          try {
            for (std::size_t got; (got = body.read(buffer, sizeof buffer)) > 0;) total += got;
          } catch (const BodyError& e) {
            // Bytes counted before the failure are kept, so read_bytes and the answer's body show
            // how far reading got even with 413 or 400.
            res.status = e.too_large ? 413 : 400;
          }
          read_bytes = total;
          res.body = std::to_string(total);
        },
        [](const Request&, const Response&) {});
    port_ = server_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->serve(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~SmallServer() {
    // Lets handlers waiting in "/hold" go first; one still blocked could keep the shutdown from
    // finishing.
    release();
    server_->stop();
    thread_.join();
  }

  static Limits small_limits() {
    Limits limits;
    limits.max_body_bytes = BODY_LIMIT;
    limits.max_connections = 2;
    limits.head_timeout = 300ms;
    limits.read_timeout = 300ms;
    return limits;
  }

  int port() const { return port_; }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  void release() {
    // A promise can be set only once and a second set_value throws. The exchange lets a test call
    // release() and the destructor call it again.
    if (!released_.exchange(true)) release_promise_.set_value();
  }

  std::atomic<int> holding{0};
  std::atomic<std::uint64_t> read_bytes{0};

 private:
  std::promise<void> release_promise_;
  // Shared, because several handlers may wait on it at once. After the release, later "/hold"
  // requests pass straight through. It must be declared after the promise it is made from.
  std::shared_future<void> release_ = release_promise_.get_future().share();
  std::atomic<bool> released_{false};
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace dara::http::test
