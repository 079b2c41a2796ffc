// (c) Boost.Beast 1.81 (header-only) on asio: one io thread, one Session per connection.
// Beast parses the header within its limits; the body is read by us, 256 KiB at a time, and
// fed to Beast's parser, which de-chunks it against the body limit and writes it to the file.
//   srv_beast PORT UPLOAD_DIR INDEX_FILE [IDLE_S=30] [CAP=256]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

#ifndef BENCH_BUF_KIB  // the bench builds variants with other read sizes
#define BENCH_BUF_KIB 256
#endif
constexpr size_t kBuf = BENCH_BUF_KIB * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr long kMaxHeaderLines = 100;
// This is 300 MiB (300 * 1024 * 1024). It is 64-bit because it is compared with body lengths, not
// with buffer sizes.
constexpr std::uint64_t kMaxBody = 314572800;

struct Config {
  std::string dir, index;
  std::chrono::seconds idle{30};
  int cap = 256;
  int active = 0;  // touched by the io thread only
  std::uint64_t uploads = 0;
} g;

// Each pending operation's handler holds a shared_ptr to the session, so it lives while something
// is outstanding, and its socket closes when the last handler lets go. Control goes from start()
// to on_header() and on to on_body_bytes(), which comes back through its own read handler until
// the parser is done or the body fails. Handlers run on the single io thread, so the members need
// no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) { ++g.active; }
  // Runs when the last handler drops its reference, so a session that is still draining after its
  // answer counts against the cap too.
  ~Session() { --g.active; }

  void start() {
    // The constructor has already counted this session, hence > and not >=: with a cap of 256, the
    // 256th session is served and the 257th gets 503.
    if (g.active > g.cap) return answer(http::status::service_unavailable, "{\"error\":\"busy\"}", true);
    head_.emplace();
    head_->header_limit(kMaxHeaderBytes);
    head_->body_limit(kMaxBody);
    stream_.expires_after(g.idle);  // the whole header block must come within the idle time
    http::async_read_header(stream_, head_buf_, *head_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) return answer(http::status::request_header_fields_too_large, "{\"error\":\"header\"}", true);
    // A Content-Length above the limit is already known once the header is parsed, so it is
    // refused here before a file exists. A chunked body can only hit the limit later, in
    // on_body_bytes().
    if (ec == http::error::body_limit) return answer(http::status::payload_too_large, "{\"error\":\"size\"}", true);
    // Nobody is left to answer on a timeout or a closed connection. Returning without a new
    // operation releases the session and closes the socket.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof) return;
    if (ec) return answer(http::status::bad_request, "{\"error\":\"request\"}", true);
    const auto& req = head_->get();
    // The field container has no size member, so the fields are counted by walking them. Exactly
    // 100 still pass.
    if (std::distance(req.begin(), req.end()) > kMaxHeaderLines)
      return answer(http::status::request_header_fields_too_large, "{\"error\":\"header\"}", true);
    if (req.target() == "/" && req.method() == http::verb::get) return answer(http::status::ok, g.index, false, "text/html; charset=utf-8");
    // The path is tested before the method: GET /upload gets 405, while POST / gets 404. The
    // target is compared whole, so a query string also leads to 404.
    if (req.target() != "/upload") return answer(http::status::not_found, "{\"error\":\"not found\"}", true);
    if (req.method() != http::verb::post) return answer(http::status::method_not_allowed, "{\"error\":\"method\"}", true);
    if (!req.chunked() && !req.has_content_length()) return answer(http::status::length_required, "{\"error\":\"length\"}", true);

    // A new name, opened without O_TRUNC: ext4 flushes a truncated-then-written file on close.
    path_ = g.dir + "/upload-" + std::to_string(getpid()) + "-" + std::to_string(++g.uploads);
    // Beast can move a parser to another body type only before it has parsed body bytes. That is
    // why the header is read with empty_body, and the file is chosen only once the request has
    // been accepted.
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(kMaxBody);
    // Without eager, put() stops after each structural element. With it, one call goes through as
    // much of the buffer as it can.
    body_->eager(true);
    // write_new creates the file and fails if the name is already there, so an existing upload is
    // not overwritten.
    body_->get().body().open(path_.c_str(), beast::file_mode::write_new, ec);
    if (ec) return answer(http::status::internal_server_error, "{\"error\":\"file\"}", true);
    buf_.reset(new char[kBuf]);
    // Whatever came with the header block goes to the parser first.
    kept_ = net::buffer_copy(net::buffer(buf_.get(), kBuf), head_buf_.data());
    // The early body bytes now live in buf_, so the header buffer's memory can go for the rest of
    // the upload.
    head_buf_ = beast::flat_buffer();
    if (body_->get()[http::field::expect] == "100-continue") {
      // The handler holds the string too, because async_write needs its bytes to stay valid until
      // it completes.
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      return net::async_write(stream_, net::buffer(*msg), [self = shared_from_this(), msg](beast::error_code e, size_t) {
        if (!e) self->on_body_bytes(0);
      });
    }
    on_body_bytes(0);
  }

  // Feeds kept_ + n buffered bytes to the parser, keeps what it could not take yet, reads on.
  void on_body_bytes(size_t n) {
#ifdef BENCH_SPLICE_BODY
    // Only the first call, from on_header(), comes with n == 0, since later reads deliver at least
    // one byte. The switch to splice() is thus made before the parser has taken any body bytes.
    if (n == 0 && !body_->get().chunked() && !pipe_[0]) return splice_begin();
#endif
    size_t have = kept_ + n, pos = 0;
    beast::error_code ec;
    while (pos < have && !body_->is_done()) {
      pos += body_->put(net::buffer(buf_.get() + pos, have - pos), ec);
      // need_more is no failure: the parser lacks the rest of an element, such as a chunk header
      // cut by the read. The bytes from pos on stay for the next round.
      if (ec == http::error::need_more) { ec = {}; break; }
      if (ec) break;
    }
    if (ec == http::error::body_limit) return refuse_body(http::status::payload_too_large, "{\"error\":\"size\"}");
    if (ec) return refuse_body(http::status::bad_request, "{\"error\":\"body\"}");
    if (body_->is_done()) {
      // The file was written from offset 0 without seeking, so its position is the number of body
      // bytes after de-chunking. It must be read before the close.
      std::uint64_t bytes = body_->get().body().file().pos(ec);
      body_->get().body().close();
      return answer(http::status::ok,
                    "{\"ok\":true,\"bytes\":" + std::to_string(bytes) + ",\"file\":\"" + path_ + "\"}", false);
    }
    // With kept_ = 10, n = 100 and 90 bytes taken, have is 110 and pos 90. The last 20 bytes move
    // to the front, and the next read lands behind them.
    std::memmove(buf_.get(), buf_.get() + pos, have - pos);
    kept_ = have - pos;
    // A full buffer that the parser cannot advance leaves no room, and a zero-length read would
    // make no progress.
    if (kept_ == kBuf) return refuse_body(http::status::bad_request, "{\"error\":\"body\"}");
    stream_.expires_after(g.idle);
    stream_.async_read_some(net::buffer(buf_.get() + kept_, kBuf - kept_),
                            [self = shared_from_this()](beast::error_code e, size_t got) {
                              if (e) return self->drop_file();
                              self->on_body_bytes(got);
                            });
  }

#ifdef BENCH_SPLICE_BODY
  // Experiment, built only into srv_beast_splice: a Content-Length body goes from the socket to
  // the file through a pipe with splice() when asio says the socket is readable; its bytes never
  // enter our memory. Not usable as such for multipart/form-data, whose framing must be scanned.
  void splice_begin() {
    left_ = *body_->content_length();
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(left_, kept_));
    file_fd_ = body_->get().body().file().native_handle();
    // Body bytes that came with the header are already in memory, so they are written first to
    // keep the file in order. The min with left_ leaves out anything past the end of the body.
    if (n && write(file_fd_, buf_.get(), n) != static_cast<ssize_t>(n)) return refuse_body(http::status::internal_server_error, "{}");
    left_ -= n, done_ = n;
    buf_.reset();  // not needed any more
    if (pipe2(pipe_, O_CLOEXEC) != 0) return refuse_body(http::status::internal_server_error, "{}");
    fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    // Asio's readiness wait does not make the descriptor itself non-blocking. splice() must return
    // EAGAIN when the socket runs dry, or it would hold up the io thread and every other session.
    stream_.socket().native_non_blocking(true);
    timer_.emplace(stream_.get_executor());
    splice_wait();
  }
  void splice_wait() {
    if (left_ == 0) {
      close(pipe_[0]), close(pipe_[1]);
      body_->get().body().close();
      return answer(http::status::ok, "{\"ok\":true,\"bytes\":" + std::to_string(done_) + ",\"file\":\"" + path_ + "\"}", false);
    }
    stream_.expires_after(g.idle);
    timer_->expires_after(g.idle);
    // The wait below is on the raw socket, outside the stream's own deadlines, so this timer
    // cancels it when idle. Cancelling the timer runs this handler with an error, which it
    // ignores.
    timer_->async_wait([self = shared_from_this()](beast::error_code ec) { if (!ec) self->stream_.socket().cancel(); });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->timer_->cancel();
      if (ec) return close(self->pipe_[0]), close(self->pipe_[1]), self->drop_file();
      for (;;) {
        // Asking for no more than left_ keeps bytes after the body out of the file.
        ssize_t got = splice(self->stream_.socket().native_handle(), nullptr, self->pipe_[1], nullptr,
                             std::min<std::uint64_t>(self->left_, 1 << 20), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got < 0 && errno == EAGAIN) break;
        // Zero means the client closed before left_ reached 0, so the upload is incomplete and is
        // dropped like an error.
        if (got <= 0) return close(self->pipe_[0]), close(self->pipe_[1]), self->drop_file();
        self->left_ -= static_cast<std::uint64_t>(got), self->done_ += static_cast<std::uint64_t>(got);
        // The pipe is emptied before the next round. It therefore has room again, and EAGAIN above
        // means that the socket has no data.
        while (got > 0) {
          ssize_t w = splice(self->pipe_[0], nullptr, self->file_fd_, nullptr, static_cast<size_t>(got), SPLICE_F_MOVE);
          if (w <= 0) return close(self->pipe_[0]), close(self->pipe_[1]), self->drop_file();
          got -= w;
        }
        if (self->left_ == 0) break;
      }
      self->splice_wait();
    });
  }
  std::optional<net::steady_timer> timer_;  // made in splice_begin, after stream_ exists
  int pipe_[2] = {0, 0};
  int file_fd_ = -1;
  std::uint64_t left_ = 0, done_ = 0;
#endif

  void drop_file() {
    body_->get().body().close();
    unlink(path_.c_str());
  }

  void refuse_body(http::status status, std::string body) {
    drop_file();
    answer(status, std::move(body), true);
  }

  // `early` says that request bytes may still be on their way, so drain() must follow. The
  // response is a member because async_write works on it by reference until it completes.
  void answer(http::status status, std::string body, bool early, const char* type = "application/json") {
    res_.result(status);
    res_.set(http::field::content_type, type);
    res_.keep_alive(false);
    res_.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res_.prepare_payload();
    stream_.expires_after(g.idle);
    http::async_write(stream_, res_, [self = shared_from_this(), early](beast::error_code ec, size_t) {
      beast::error_code ignored;
      // Ends only the sending side: the client sees the end of the answer while drain() can still
      // receive.
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!ec && early) self->drain(64);
    });
  }

  // After an answer given before the body was read: let the client read it, drain a little.
  void drain(int reads_left) {
    // Closing a socket with unread input can make TCP reset the connection and lose the answer. At
    // most 64 reads of 16 KiB, 1 MiB in all, are thrown away, each waiting up to a second.
    if (!sink_) sink_.reset(new char[16384]);
    stream_.expires_after(std::chrono::seconds(1));
    stream_.async_read_some(net::buffer(sink_.get(), 16384), [self = shared_from_this(), reads_left](beast::error_code ec, size_t) {
      if (!ec && reads_left > 1) self->drain(reads_left - 1);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer head_buf_{kMaxHeaderBytes + 4096};
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::file_body>> body_;
  std::unique_ptr<char[]> buf_, sink_;
  size_t kept_ = 0;
  std::string path_;
  http::response<http::string_body> res_;
};

void accept_next(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true), ec);
      // start() calls shared_from_this(), so the session must already be owned by a shared_ptr.
      // The temporary one here can go, as the first operation's handler holds its own.
      std::make_shared<Session>(std::move(s))->start();
    }
    // Accepting is set up again after an error as well, which also keeps io.run() from running out
    // of work.
    accept_next(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: %s PORT DIR INDEX [IDLE_S] [CAP]\n", argv[0]), 2;
  g.dir = argv[2];
  std::ifstream f(argv[3], std::ios::binary);
  // The page is read once at start, so later changes to the file need a restart.
  g.index.assign(std::istreambuf_iterator<char>(f), {});
  if (argc > 4) g.idle = std::chrono::seconds(std::atoi(argv[4]));
  if (argc > 5) g.cap = std::atoi(argv[5]);

  net::io_context io{1};
  tcp::acceptor acceptor(io);
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  acceptor.open(at.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen(128);
  accept_next(acceptor);
  // Only this thread runs handlers, which is what lets the counters in g be plain integers.
  io.run();
}
