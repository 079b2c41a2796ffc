// (e) Hand-written HTTP/1.1 on POSIX sockets: accept loop, a thread per connection, 256 KiB reads.
//   srv_posix PORT UPLOAD_DIR INDEX_FILE [IDLE_S=30] [CAP=256]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

#ifndef BENCH_BUF_KIB  // the bench builds variants with other read sizes
#define BENCH_BUF_KIB 256
#endif
constexpr size_t kBuf = BENCH_BUF_KIB * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxHeaderLines = 100;
constexpr unsigned long long kMaxBody = 314572800;

std::string g_dir, g_index;
int g_idle_ms = 30000;
int g_cap = 256;
std::atomic<int> g_active{0};

// Loops because send() may take only part of the data. Errors end it silently, as every caller
// goes on to finish the connection anyway. MSG_NOSIGNAL turns a vanished client into an error
// return instead of SIGPIPE.
void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

void answer(int fd, int status, const char* reason, std::string_view type, std::string_view body) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: " + std::string(type) +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n";
  // Header and body are joined so that they go out together, not as two small sends with
  // TCP_NODELAY on.
  send_all(fd, h + std::string(body));
}

void answer_error(int fd, int status, const char* reason) {
  answer(fd, status, reason, "application/json", "{\"error\":\"" + std::string(reason) + "\"}");
}

bool iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first: the views are not null-terminated, and strncasecmp() alone would
  // accept a mere prefix.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One connection: a single 256 KiB buffer holds the header block and then the body as it comes.
struct Conn {
  // Conn does not close the descriptor; serve() does so on each of its paths.
  int fd;
  std::unique_ptr<char[]> buf{new char[kBuf]};
  size_t pos = 0, have = 0;  // unread bytes are buf[pos, have)

  // Moves the unread bytes to the front and reads more; false on close, error or idle timeout.
  bool fill() {
    // Moving the bytes invalidates views into the buffer, so what line() returned must be used or
    // copied before the next fill().
    if (pos > 0) {
      std::memmove(buf.get(), buf.get() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    // No room is left, and a zero-length recv() would look like a closed connection.
    if (have == kBuf) return false;
    pollfd p{fd, POLLIN, 0};
    // The idle time counts per wait, not for the whole request: each arriving piece starts it
    // anew.
    if (poll(&p, 1, g_idle_ms) <= 0) return false;
    ssize_t r = recv(fd, buf.get() + have, kBuf - have, 0);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
    return true;
  }

  // One CRLF-ended line from the buffer (chunk sizes, trailers); empty optional on failure.
  bool line(std::string_view& out, size_t limit) {
    for (;;) {
      std::string_view rest(buf.get() + pos, have - pos);
      size_t e = rest.find("\r\n");
      if (e != std::string_view::npos) {
        out = rest.substr(0, e);
        pos += e + 2;
        return true;
      }
      // The limit is tested only while no CRLF has been found, so it bounds how much is buffered
      // in search of one.
      if (rest.size() > limit || !fill()) return false;
    }
  }
};

bool write_file(int out, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(out, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

#ifdef BENCH_SPLICE_BODY
#include "splice_body.inc"
#endif

// Reads the body into `out`; returns 0 when done, or the status to refuse with.
int read_body(Conn& c, int out, bool chunked, unsigned long long length, unsigned long long& total) {
  auto take = [&](unsigned long long want) {  // `want` body bytes straight from the buffer
    while (want > 0) {
      // Refilling only when the buffer is empty means nothing has to be moved, and the whole
      // buffer is free for the next recv().
      if (c.pos == c.have && !c.fill()) return false;
      size_t n = static_cast<size_t>(std::min<unsigned long long>(want, c.have - c.pos));
      if (!write_file(out, c.buf.get() + c.pos, n)) return false;
      c.pos += n;
      want -= n;
      total += n;
    }
    return true;
  };
#ifdef BENCH_SPLICE_BODY
  if (!chunked) return splice_body(c, out, length, total);  // the experiment's variant
#endif
  if (!chunked) return take(length) ? 0 : 400;
  for (;;) {
    std::string_view size_line;
    if (!c.line(size_line, 1024)) return 400;
    char* end = nullptr;
    // Cuts off chunk extensions: "1a;x=y" becomes "1a", a chunk of 26 bytes. The copy also gives
    // strtoull() a terminated string.
    std::string digits(size_line.substr(0, size_line.find(';')));
    unsigned long long n = std::strtoull(digits.c_str(), &end, 16);
    if (digits.empty() || end == digits.c_str()) return 400;
    // Written as a subtraction so that a huge size cannot overflow the sum; total never exceeds
    // kMaxBody here. With 314572000 bytes stored, "320" (800) still fits and "321" (801) gets 413.
    if (n > kMaxBody - total) return 413;
    if (n == 0) break;
    if (!take(n)) return 400;
    std::string_view crlf;
    // The chunk's data must be followed directly by CRLF, so the line read here has to be empty.
    if (!c.line(crlf, 2) || !crlf.empty()) return 400;
  }
  for (int i = 0; i < kMaxHeaderLines; ++i) {  // trailer fields, up to the empty line
    std::string_view t;
    if (!c.line(t, kMaxHeaderBytes)) return 400;
    if (t.empty()) return 0;
  }
  return 431;
}

// After an early refusal: stop sending, let the client read the answer, drain a little.
void lingering_close(int fd) {
  // Closing while input is unread can reset the connection and take the answer with it. The loop
  // discards at most 64 * 16 KiB = 1 MiB and waits up to a second for each piece.
  shutdown(fd, SHUT_WR);
  char sink[16384];
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  close(fd);
}

void serve(int fd) {
  Conn c{fd};
  // Header block: ends at CRLFCRLF, within 64 KiB and 100 field lines.
  size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    std::string_view seen(c.buf.get(), c.have);
    head_end = seen.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      // Covers a header block that has not ended within the limit; the check after the loop covers
      // one whose end came in the same read but lies too far. The comma form sends the answer
      // before the shutdown.
      if (c.have > kMaxHeaderBytes) return answer_error(fd, 431, "Request Header Fields Too Large"), lingering_close(fd);
      if (!c.fill()) return (void)close(fd);
    }
  }
  if (head_end > kMaxHeaderBytes) return answer_error(fd, 431, "Request Header Fields Too Large"), lingering_close(fd);
  // The views taken from head point into the buffer. They hold until read_body() refills it, so
  // routing is finished before that.
  std::string_view head(c.buf.get(), head_end);
  // Skips the CRLFCRLF. Body bytes that came in the same read stay in the buffer and are the first
  // that read_body() takes.
  c.pos = head_end + 4;
  size_t eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, eol);
  std::string_view method = request_line.substr(0, request_line.find(' '));
  // For "POST /upload HTTP/1.1", method has 4 characters, t0 is 5 and t1 is 12. A line without a
  // second space leaves t1 at npos and gets 400.
  size_t t0 = method.size() + 1, t1 = request_line.find(' ', t0);
  if (t1 == std::string_view::npos) return answer_error(fd, 400, "Bad Request"), lingering_close(fd);
  std::string_view target = request_line.substr(t0, t1 - t0);
  bool chunked = false, has_length = false, expect_continue = false;
  unsigned long long length = 0;
  int fields = 0;
  for (size_t p = eol == std::string_view::npos ? head.size() : eol + 2; p < head.size();) {
    size_t e = head.find("\r\n", p);
    // head ends before the final CRLFCRLF, so the last field has no CRLF of its own. Then p moves
    // past the end and the loop stops.
    if (e == std::string_view::npos) e = head.size();
    std::string_view field = head.substr(p, e - p);
    p = e + 2;
    if (++fields > kMaxHeaderLines) return answer_error(fd, 431, "Request Header Fields Too Large"), lingering_close(fd);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return answer_error(fd, 400, "Bad Request"), lingering_close(fd);
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequal(name, "Content-Length")) {
      char* end = nullptr;
      std::string v(value);
      length = std::strtoull(v.c_str(), &end, 10);
      // Trailing characters and a second Content-Length are refused. A number too large for the
      // type becomes the maximum value, which the size check below turns into 413.
      if (v.empty() || *end != '\0' || has_length) return answer_error(fd, 400, "Bad Request"), lingering_close(fd);
      has_length = true;
    } else if (iequal(name, "Transfer-Encoding")) {
      if (!iequal(value, "chunked")) return answer_error(fd, 501, "Not Implemented"), lingering_close(fd);
      chunked = true;
    } else if (iequal(name, "Expect")) {
      expect_continue = iequal(value, "100-continue");
    }
  }
  // Two framings could disagree on where the body ends, so neither is preferred.
  if (chunked && has_length) return answer_error(fd, 400, "Bad Request"), lingering_close(fd);

  if (method == "GET" && target == "/") {
    answer(fd, 200, "OK", "text/html; charset=utf-8", g_index);
    return (void)close(fd);
  }
  if (target != "/upload") return answer_error(fd, 404, "Not Found"), lingering_close(fd);
  if (method != "POST") return answer_error(fd, 405, "Method Not Allowed"), lingering_close(fd);
  if (!chunked && !has_length) return answer_error(fd, 411, "Length Required"), lingering_close(fd);
  // A chunked request has length 0 and passes; read_body() counts its size as it comes.
  if (length > kMaxBody) return answer_error(fd, 413, "Content Too Large"), lingering_close(fd);
  // Sent only after all checks on the header, so a client that waits for it does not send a body
  // that would be refused.
  if (expect_continue) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  std::string path = g_dir + "/upload-XXXXXX";
  int out = mkostemp(path.data(), O_CLOEXEC);
  if (out < 0) return answer_error(fd, 500, "Internal Server Error"), lingering_close(fd);
  unsigned long long total = 0;
  int refused = read_body(c, out, chunked, length, total);
  close(out);
  if (refused != 0) {
    unlink(path.c_str());
    static const char* reasons[] = {"Bad Request", "Content Too Large", "Request Header Fields Too Large"};
    // 400 and 413 pick the first two texts, and any other status the third.
    return answer_error(fd, refused, reasons[refused == 400 ? 0 : refused == 413 ? 1 : 2]), lingering_close(fd);
  }
  answer(fd, 200, "OK", "application/json",
         "{\"ok\":true,\"bytes\":" + std::to_string(total) + ",\"file\":\"" + path + "\"}");
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: %s PORT DIR INDEX [IDLE_S] [CAP]\n", argv[0]), 2;
  signal(SIGPIPE, SIG_IGN);
  g_dir = argv[2];
  std::ifstream f(argv[3], std::ios::binary);
  g_index.assign(std::istreambuf_iterator<char>(f), {});
  if (argc > 4) g_idle_ms = std::atoi(argv[4]) * 1000;
  if (argc > 5) g_cap = std::atoi(argv[5]);

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Only this thread raises the counter, while the workers only lower it. The cap therefore
    // cannot be passed between this test and the increment.
    if (g_active.load() >= g_cap) {  // over the cap: refuse at once, no thread
      answer_error(fd, 503, "Service Unavailable");
      close(fd);
      continue;
    }
    // Counted before the thread starts, so the next accept already sees it.
    ++g_active;
    std::thread([fd] {
      serve(fd);
      --g_active;
    }).detach();
  }
}
