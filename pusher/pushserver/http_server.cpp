#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <list>

#include "ascii.h"
#include "handler_threads.h"
#include "listen_socket.h"
#include "socket_io.h"
#include "socket_to_file.h"

namespace dara::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

// Heads that have not arrived yet cost a descriptor each and nothing else; past this many,
// the oldest waiting connection makes room for a new one, so that idle connections of some
// other program can never keep the page out.
constexpr std::size_t MAX_WAITING_HEADS = 256;
// What is read and dropped of a body that was answered before it was read, so that the
// client sees the answer rather than a reset connection.
constexpr int DRAIN_READS = 64;
constexpr std::size_t DRAIN_BYTES = 16 * 1024;
constexpr std::chrono::seconds DRAIN_TIMEOUT{1};
// Handler threads kept for the next request once theirs has been answered: enough for the
// page's few requests at a time, each kept for a minute.
constexpr std::size_t IDLE_HANDLER_THREADS = 8;
constexpr std::chrono::seconds HANDLER_THREAD_IDLE_FOR{60};
// A failed accept (out of descriptors) is tried again after this pause, not in a busy loop.
constexpr std::chrono::milliseconds ACCEPT_RETRY{20};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Response plain(int status, const char* text) {
  return Response{status, "text/plain", text, {}};
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += (plus_is_space && c == '+') ? ' ' : c;
    }
  }
  return out;
}

std::size_t BodyReader::read_to_file(platform::File&, std::size_t) {
  throw std::logic_error("this body cannot be moved into a file");
}

std::string Request::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (ascii::iequals(field, name)) return value;
  }
  return {};
}

std::size_t Request::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& field : headers) count += ascii::iequals(field.first, name) ? 1 : 0;
  return count;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    const std::size_t equals = pair.find('=');
    const auto key = percent_decode(pair.substr(0, equals), true);
    if (!key || *key != name) continue;
    if (equals == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(equals + 1), true);
  }
  return std::nullopt;
}

class Session;

struct Server::State : std::enable_shared_from_this<State> {
  State(Limits limits_in, Guard guard_in, Handler handler_in, Logger logger_in)
      : limits(limits_in),
        guard(std::move(guard_in)),
        handler(std::move(handler_in)),
        logger(std::move(logger_in)) {}

  void accept_next();
  void wait_for_head(const std::shared_ptr<Session>& session);
  void head_arrived(Session& session);
  void session_ended(bool working);

  Limits limits;
  Guard guard;
  Handler handler;
  Logger logger;
  HandlerThreads handler_threads{IDLE_HANDLER_THREADS, HANDLER_THREAD_IDLE_FOR};
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // Touched on the I/O thread only.
  std::list<std::weak_ptr<Session>> waiting;
  std::atomic<std::size_t> sessions{0};
  std::atomic<std::size_t> working{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
};

// One connection: its head is read on the I/O thread, its handler runs on a thread of its
// own (new, or one whose last request has been answered), which reads the body and writes
// the answer through the I/O thread and waits for each.
class Session : public std::enable_shared_from_this<Session>, public BodyReader {
 public:
  Session(std::shared_ptr<Server::State> state, tcp::socket socket)
      : state_(std::move(state)), stream_(std::move(socket)) {
    ++state_->sessions;
  }
  ~Session() override { state_->session_ended(working_); }

  void start() {
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(state_->limits.max_header_bytes));
    head_->body_limit(state_->limits.max_body_bytes);
    stream_.expires_after(state_->limits.head_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *head_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  std::list<std::weak_ptr<Session>>::iterator waiting_at;
  bool is_waiting = false;

  std::size_t read(char* out, std::size_t size) override {
    if (body_done_ || size == 0) return 0;
    let_body_come();
    return chunked_ ? read_chunked(out, size) : read_counted(out, size);
  }

  bool reads_to_file_in_kernel() override {
    // What came in with the head, and every chunked body, go through read().
    if (chunked_ || body_done_ || buffer_.size() > 0) return false;
    if (!to_file_) to_file_.emplace();
    return to_file_->available();
  }

  std::size_t read_to_file(platform::File& file, std::size_t size) override {
    if (body_done_ || size == 0) return 0;
    let_body_come();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    const std::ptrdiff_t moved =
        to_file_->move(direct_socket(), file, want, state_->limits.read_timeout);
    return count_counted(moved);
  }

 private:
  void on_head(beast::error_code ec) {
    state_->head_arrived(*this);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return refuse(431);
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (ec) return close();  // a time-out, a client that went away, or garbage
    const auto& head = head_->get();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) >
        state_->limits.max_header_fields) {
      return refuse(431);
    }
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    const std::string_view target = request_.target;
    const std::size_t question = target.find('?');
    const auto path = percent_decode(target.substr(0, question), false);
    if (question != std::string_view::npos) request_.query = target.substr(question + 1);
    for (const auto& field : head) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    beast::error_code ignored;
    request_.local_port = stream_.socket().local_endpoint(ignored).port();
    if (!path || path->empty() || path->front() != '/') return refuse(400);
    request_.path = *path;
    chunked_ = head.chunked();
    expects_continue_ = ascii::iequals(head[bhttp::field::expect], "100-continue");
    remaining_ = head_->content_length().value_or(0);
    body_done_ = !chunked_ && remaining_ == 0;

    Response refusal;
    if (!state_->guard(request_, refusal)) return answer_early(std::move(refusal));
    if (state_->working >= state_->limits.max_connections) return refuse(503);
    ++state_->working;
    working_ = true;
    try {
      state_->handler_threads.run([self = shared_from_this()] { self->run_handler(); });
    } catch (const std::system_error&) {
      refuse(503);  // no thread for it: this one connection is refused, the rest go on
    }
  }

  void run_handler() {
    Response res;
    try {
      state_->handler(request_, *this, res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s %s failed: %s\n", request_.method.c_str(), request_.path.c_str(),
                   e.what());
      res = plain(500, "Internal Server Error\n");
    } catch (...) {
      std::fprintf(stderr, "%s %s failed\n", request_.method.c_str(), request_.path.c_str());
      res = plain(500, "Internal Server Error\n");
    }
    on_io([&](const std::function<void()>& done) { write(res, !body_done_, done); });
    state_->logger(request_, res);
  }

  void refuse(int status) {
    const char* text = status == 431   ? "Request Header Fields Too Large\n"
                       : status == 413 ? "Payload Too Large\n"
                       : status == 503 ? "Service Unavailable\n"
                                       : "Bad Request\n";
    answer_early(plain(status, text));
  }

  // An answer from the I/O thread before the body was read.
  void answer_early(Response res) {
    write(res, true, [] {});
    state_->logger(request_, res);
  }

  // Runs `start` on the I/O thread and waits until it calls its `done`.
  template <class Start>
  void on_io(Start start) {
    std::promise<void> finished;
    net::post(stream_.get_executor(), [&] { start([&finished] { finished.set_value(); }); });
    finished.get_future().wait();
  }

  // The client waits for this before it sends the body, and only a handler that reads the
  // body asks for it: a refusal answers without letting the body come.
  void let_body_come() {
    if (!expects_continue_) return;
    expects_continue_ = false;
    send_continue();
  }

  // The connection for reads on the handler's thread. Read here, not through the I/O thread:
  // a body of hundreds of MiB would otherwise cost two thread switches per read. No I/O of
  // the I/O thread is pending meanwhile.
  platform::NativeSocket direct_socket() {
    if (!reading_directly_) {
      beast::error_code ignored;
      stream_.socket().non_blocking(true, ignored);
      reading_directly_ = true;
    }
    return static_cast<platform::NativeSocket>(stream_.socket().native_handle());
  }

  // Takes `got` bytes of a counted body off what is left of it.
  std::size_t count_counted(std::ptrdiff_t got) {
    if (got <= 0) throw BodyError("the body broke off or stalled", false);
    remaining_ -= static_cast<std::uint64_t>(got);
    body_done_ = remaining_ == 0;
    return static_cast<std::size_t>(got);
  }

  void send_continue() {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    on_io([&](const std::function<void()>& done) {
      stream_.expires_after(state_->limits.write_timeout);
      net::async_write(stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                       [done](beast::error_code, std::size_t) { done(); });
    });
  }

  std::size_t read_counted(char* out, std::size_t size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    if (buffer_.size() > 0) {
      // What came in with the head.
      const std::size_t got = net::buffer_copy(net::buffer(out, want), buffer_.data());
      buffer_.consume(got);
      return count_counted(static_cast<std::ptrdiff_t>(got));
    }
    return count_counted(
        platform::receive_within(direct_socket(), out, want, state_->limits.read_timeout));
  }

  std::size_t read_chunked(char* out, std::size_t size) {
    if (!body_) {
      body_.emplace(std::move(*head_));
      head_.reset();
      body_->body_limit(state_->limits.max_body_bytes);
    }
    for (;;) {
      if (body_->is_done()) {
        body_done_ = true;
        return 0;
      }
      auto& body = body_->get().body();
      body.data = out;
      body.size = size;
      body.more = true;
      beast::error_code ec;
      on_io([&](const std::function<void()>& done) {
        stream_.expires_after(state_->limits.read_timeout);
        bhttp::async_read_some(stream_, buffer_, *body_,
                               [&, done](beast::error_code error, std::size_t) {
                                 ec = error;
                                 done();
                               });
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) throw BodyError("the body is too large", true);
      if (ec) throw BodyError("the body broke off: " + ec.message(), false);
      if (const std::size_t got = size - body.size; got > 0) return got;
    }
  }

  void write(const Response& res, bool drain_after, std::function<void()> done) {
    answer_.result(static_cast<unsigned>(res.status));
    answer_.version(11);
    answer_.keep_alive(false);
    answer_.set("X-Content-Type-Options", "nosniff");
    if (!res.content_type.empty()) answer_.set(bhttp::field::content_type, res.content_type);
    for (const auto& [name, value] : res.headers) answer_.set(name, value);
    answer_.body() = request_.method == "HEAD" ? std::string() : res.body;
    answer_.content_length(res.body.size());
    stream_.expires_after(state_->limits.write_timeout);
    bhttp::async_write(stream_, answer_,
                       [self = shared_from_this(), drain_after, done = std::move(done)](
                           beast::error_code ec, std::size_t) {
                         beast::error_code ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                         if (!ec && drain_after) self->drain(DRAIN_READS);
                         done();
                       });
  }

  void drain(int reads_left) {
    if (!sink_) sink_ = std::make_unique_for_overwrite<char[]>(DRAIN_BYTES);
    stream_.expires_after(DRAIN_TIMEOUT);
    stream_.async_read_some(
        net::buffer(sink_.get(), DRAIN_BYTES),
        [self = shared_from_this(), reads_left](beast::error_code ec, std::size_t) {
          if (!ec && reads_left > 1) self->drain(reads_left - 1);
        });
  }

  std::shared_ptr<Server::State> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  std::optional<platform::SocketToFile> to_file_;  // made when a handler first asks for it
  Request request_;
  bool chunked_ = false;
  bool expects_continue_ = false;
  bool reading_directly_ = false;
  bool body_done_ = false;
  std::uint64_t remaining_ = 0;
  bool working_ = false;
  bhttp::response<bhttp::string_body> answer_;
  std::unique_ptr<char[]> sink_;
};

void Server::State::accept_next() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!self->acceptor.is_open()) return;
    if (ec) {
      self->retry.expires_after(ACCEPT_RETRY);
      self->retry.async_wait([self](beast::error_code) { self->accept_next(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto session = std::make_shared<Session>(self, std::move(socket));
    self->wait_for_head(session);
    session->start();
    self->accept_next();
  });
}

void Server::State::wait_for_head(const std::shared_ptr<Session>& session) {
  while (waiting.size() >= MAX_WAITING_HEADS) {
    if (const auto oldest = waiting.front().lock()) {
      oldest->is_waiting = false;
      oldest->close();
    }
    waiting.pop_front();
  }
  session->waiting_at = waiting.insert(waiting.end(), session);
  session->is_waiting = true;
}

void Server::State::head_arrived(Session& session) {
  if (!session.is_waiting) return;
  waiting.erase(session.waiting_at);
  session.is_waiting = false;
}

void Server::State::session_ended(bool was_working) {
  if (was_working) --working;
  if (--sessions == 0 && stopping) {
    net::post(io, [self = shared_from_this()] { self->work.reset(); });
  }
}

Server::Server(Limits limits, Guard guard, Handler handler, Logger logger)
    : state_(std::make_shared<State>(limits, std::move(guard), std::move(handler),
                                     std::move(logger))) {}

Server::~Server() {
  stop();
  // A server that is not serving (never was, or has ended) runs what stop() left it, so that
  // no queued handler keeps the state alive.
  if (!state_->running) {
    state_->io.restart();
    state_->io.poll();
  }
}

int Server::bind(const std::string& host, int port) {
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (!ec) state_->acceptor.open(at.protocol(), ec);
  if (!ec) {
    platform::set_listen_socket_options(
        static_cast<platform::NativeSocket>(state_->acceptor.native_handle()));
    state_->acceptor.bind(at, ec);
  }
  if (!ec) state_->acceptor.listen(state_->limits.backlog, ec);
  if (ec) {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    throw PortUnavailable("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                          ec.message());
  }
  return state_->acceptor.local_endpoint().port();
}

void Server::serve() {
  state_->work.emplace(net::make_work_guard(state_->io));
  net::post(state_->io, [state = state_] {
    if (!state->stopping) state->accept_next();
  });
  state_->running = true;
  state_->io.run();
  state_->running = false;
}

void Server::stop() {
  if (state_->stopping.exchange(true)) return;
  net::post(state_->io, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->retry.cancel();
    for (const auto& waiting : state->waiting) {
      if (const auto session = waiting.lock()) session->close();
    }
    if (state->sessions == 0) state->work.reset();
  });
}

bool Server::is_running() const {
  return state_->running;
}

std::optional<int> get_status(const std::string& host, int port, const std::string& path,
                              std::chrono::milliseconds timeout) {
  net::io_context io{1};
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, path, 11);
  request.set(bhttp::field::host, host + ":" + std::to_string(port));
  request.keep_alive(false);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.skip(true);  // the body is not needed to know the status
  std::optional<int> status;
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (ec) return std::nullopt;
  stream.expires_after(timeout);
  stream.async_connect(at, [&](beast::error_code connected) {
    if (connected) return;
    bhttp::async_write(stream, request, [&](beast::error_code sent, std::size_t) {
      if (sent) return;
      bhttp::async_read_header(stream, buffer, answer, [&](beast::error_code read, std::size_t) {
        if (!read) status = static_cast<int>(answer.get().result_int());
      });
    });
  });
  io.run();
  return status;
}

}  // namespace dara::http
