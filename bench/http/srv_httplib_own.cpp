// (b) cpp-httplib as Debian ships it, with the service owning the socket work the compiled
// library would otherwise do with 4 KiB reads behind a poll each: a Server subclass takes each
// accepted socket (process_and_close_socket is virtual), reads the header block itself within
// the limits (431), then hands the library a Stream of ours that reads 256 KiB at a time, so
// the library parses, routes and answers from memory. The backlog the library fixes at 5 is
// raised by listening again on its socket (Linux takes a second listen() as a new backlog).
//   srv_httplib_own PORT UPLOAD_DIR INDEX_FILE [IDLE_S=30] [CAP=256]
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr size_t kBuf = 256 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxHeaderLines = 100;
constexpr size_t kMaxBody = 314572800;

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

// The socket, read through one 256 KiB buffer; the library's small reads come from memory.
class BigReadStream : public httplib::Stream {
 public:
  BigReadStream(int fd, int idle_ms) : fd_(fd), idle_ms_(idle_ms), buf_(new char[kBuf]) {}

  // Reads until the header block is complete; 0 when it is, else the status to refuse with.
  int read_header_block() {
    for (;;) {
      std::string_view seen(buf_.get(), have_);
      size_t end = seen.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        if (end > kMaxHeaderBytes) return 431;
        int lines = 0;
        for (size_t p = seen.find("\r\n"); p < end; p = seen.find("\r\n", p + 2)) ++lines;
        return lines > kMaxHeaderLines ? 431 : 0;
      }
      if (have_ > kMaxHeaderBytes) return 431;
      if (!fill()) return -1;
    }
  }

  bool is_readable() const override { return pos_ < have_ || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == have_) {
      pos_ = have_ = 0;
      if (!fill()) return -1;
    }
    size_t n = std::min(size, have_ - pos_);
    std::memcpy(ptr, buf_.get() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    return send(fd_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events) const {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, idle_ms_) > 0;
  }
  bool fill() {
    if (have_ == kBuf || !wait(POLLIN)) return false;
    ssize_t r = recv(fd_, buf_.get() + have_, kBuf - have_, 0);
    if (r <= 0) return false;
    have_ += static_cast<size_t>(r);
    return true;
  }
  int fd_, idle_ms_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, have_ = 0;
};

void refuse_raw(int fd, int status, const char* reason) {
  std::string body = "{\"error\":\"" + std::string(reason) + "\"}";
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
}

// After an answer given before the body was read: let the client read it, drain a little.
void lingering_close(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[16384];
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  close(fd);
}

class OwnSocketServer : public httplib::Server {
 public:
  OwnSocketServer(int idle_s, int cap) : idle_ms_(idle_s * 1000), cap_(cap) {}
  bool listen_on(const char* host, int port, int backlog) {
    return bind_to_port(host, port) && ::listen(svr_sock_, backlog) == 0 && listen_after_bind();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (active_.fetch_add(1) >= cap_) {
      refuse_raw(sock, 503, "Service Unavailable");
      close(sock);
      --active_;
      return true;
    }
    BigReadStream strm(sock, idle_ms_);
    const int refused = strm.read_header_block();
    if (refused > 0) refuse_raw(sock, refused, "Request Header Fields Too Large");
    bool closed = false;
    if (refused == 0) process_request(strm, true, closed, [](httplib::Request&) {});
    lingering_close(sock);
    --active_;
    return true;
  }
  int idle_ms_, cap_;
  std::atomic<int> active_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: %s PORT DIR INDEX [IDLE_S] [CAP]\n", argv[0]), 2;
  const std::string dir = argv[2];
  std::ifstream f(argv[3], std::ios::binary);
  const std::string index(std::istreambuf_iterator<char>(f), {});
  const int idle_s = argc > 4 ? std::atoi(argv[4]) : 30;
  const int cap = argc > 5 ? std::atoi(argv[5]) : 256;

  OwnSocketServer svr(idle_s, cap);
  svr.new_task_queue = [] { return new ThreadPerConnection; };
  svr.set_payload_max_length(kMaxBody);
  svr.set_read_timeout(idle_s, 0);
  svr.set_keep_alive_max_count(1);
  svr.set_tcp_nodelay(true);
  svr.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(index, "text/html; charset=utf-8");
  });
  svr.Post("/upload", [&](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string path = dir + "/upload-XXXXXX";
    int out = mkostemp(path.data(), O_CLOEXEC);
    std::unique_ptr<char[]> buf(new char[kBuf]);
    size_t used = 0, total = 0;
    bool ok = out >= 0;
    auto flush = [&] { ok = ok && write(out, buf.get(), used) == static_cast<ssize_t>(used); used = 0; };
    // The compiled library still hands the body over in pieces of at most 4 KiB (now from
    // memory, not from the socket); gather them to 256 KiB per write.
    bool read = reader([&](const char* data, size_t n) {
      total += n;
      if (total > kMaxBody) return false;
      while (n > 0) {
        size_t k = std::min(n, kBuf - used);
        std::memcpy(buf.get() + used, data, k);
        used += k, data += k, n -= k;
        if (used == kBuf) flush();
      }
      return ok;
    });
    flush();
    if (out >= 0) close(out);
    if (!read || !ok) {
      unlink(path.c_str());
      if (total > kMaxBody) res.status = 413;
      else if (res.status < 400) res.status = 400;
      res.set_content("{\"error\":\"refused\"}", "application/json");
      return;
    }
    res.set_content("{\"ok\":true,\"bytes\":" + std::to_string(total) + ",\"file\":\"" + path + "\"}",
                    "application/json");
  });
  if (!svr.listen_on("127.0.0.1", std::atoi(argv[1]), 128)) return std::perror("listen"), 1;
}
