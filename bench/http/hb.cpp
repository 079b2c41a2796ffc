// hb: the client side of the HTTP layer bench. Loopback only (127.0.0.1), every loop bounded.
//   hb upload PORT FILE [chunked]        POST FILE to /upload; prints "STATUS SECONDS"
//   hb startup N PORT -- CMD ARGS...     exec CMD, poll-connect PORT, GET /; N rounds, ms each
//   hb slow PORT N SECS BURST PID        N uploads in flight, BURST body bytes each, then
//                                        2 bytes/s for SECS; prints the server's RSS and fds
//   hb probe PORT IDLE_S CAP             limit checks, one "name: result" line each
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns a connected socket the caller must close, or -1. quiet_refused is for cmd_startup, where
// refusals are expected until the server listens.
int connect_to(int port, bool quiet_refused = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (!quiet_refused) std::perror("connect");
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. False means the connection failed, possibly
// after some bytes had gone out.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one answer (until close, or the Content-Length is in) within timeout_s.
// Returns the status, 0 when the peer closed without answering, -1 on reset/timeout.
std::string g_why;  // what the last failed read_answer saw

// The timeout covers the whole answer, not each recv, so a peer that trickles bytes cannot stretch
// it. Without a Content-Length, want stays npos and reading goes on until the peer closes.
int read_answer(int fd, double timeout_s, std::string* body = nullptr) {
  std::string in;
  g_why.clear();
  char buf[65536];
  auto t0 = Clock::now();
  size_t head_end = std::string::npos, want = std::string::npos;
  for (;;) {
    // Stopping at the announced length matters on a connection the server keeps open, where no
    // close would come to end the loop.
    if (head_end != std::string::npos && want != std::string::npos && in.size() >= want) break;
    double left = timeout_s - secs_since(t0);
    // The comma expression records the reason first and then yields -1 as the return value.
    if (left <= 0) return g_why = "timeout after " + std::to_string(in.size()) + " bytes", -1;
    pollfd p{fd, POLLIN, 0};
    // The added 1 keeps a remainder below a millisecond from becoming a zero timeout and a busy
    // loop: 0.0004 s gives 0 + 1 = 1 ms.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return g_why = "timeout after " + std::to_string(in.size()) + " bytes", -1;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      g_why = std::string(std::strerror(errno)) + " after " + std::to_string(in.size()) + " bytes";
      // Bytes that came in before a reset are still parsed below, so an answer sent just before
      // the server dropped the connection is not lost.
      if (in.empty()) return -1;
      break;
    }
    if (r == 0) break;
    in.append(buf, static_cast<size_t>(r));
    // A "100 Continue" interim answer is skipped.
    while (head_end == std::string::npos) {
      size_t e = in.find("\r\n\r\n");
      if (e == std::string::npos) break;
      if (in.compare(0, 12, "HTTP/1.1 100") == 0) {
        // Looks again without another recv, since the final head may already be in the same
        // buffer.
        in.erase(0, e + 4);
        continue;
      }
      head_end = e + 4;
      // Header names are case-insensitive, so the search runs on a lower-cased copy of the head.
      std::string lower = in.substr(0, e);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t cl = lower.find("\r\ncontent-length:");
      // 17 is the length of the search text, and strtoull skips the space after the colon. want
      // counts from the start of the answer: a 100-byte head with length 20 gives 120.
      if (cl != std::string::npos) want = head_end + std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) return 0;
  if (body && head_end != std::string::npos) *body = in.substr(head_end);
  return std::atoi(in.c_str() + 9);
}

// upload --------------------------------------------------------------------------------------
int cmd_upload(int port, const char* path, bool chunked) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::perror(path), 2;
  struct stat st{};
  fstat(file, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  // The clock starts before the connect and stops after the answer, so the printed time covers
  // connection, transfer and the server's reply.
  auto t0 = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) return 2;
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/octet-stream\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  bool ok = send_all(fd, head.data(), head.size());
  if (!chunked) {
    off_t off = 0;
    while (ok && static_cast<size_t>(off) < size) {
      // sendfile moves off forward itself, so a partial transfer resumes at the right place.
      ssize_t w = sendfile(fd, file, &off, size - static_cast<size_t>(off));
      if (w <= 0 && errno != EINTR) ok = false;
    }
  } else {
    std::vector<char> buf(256 * 1024);
    for (size_t done = 0; ok && done < size;) {
      ssize_t r = pread(file, buf.data(), buf.size(), static_cast<off_t>(done));
      if (r <= 0) { ok = false; break; }
      char line[32];
      // The chunk size is written in hex: a full buffer of 262144 bytes gives "40000" and its line
      // end, so ln is 7.
      int ln = std::snprintf(line, sizeof line, "%zx\r\n", static_cast<size_t>(r));
      // Size line, data and closing line end go out in one gathered write, without copying the
      // data into a joined buffer.
      iovec v[3] = {{line, static_cast<size_t>(ln)}, {buf.data(), static_cast<size_t>(r)},
                    {const_cast<char*>("\r\n"), 2}};
      size_t total = static_cast<size_t>(ln) + static_cast<size_t>(r) + 2, sent = 0;
      while (sent < total) {  // writev may be partial: resend the rest
        // Rebuilds the list from what is still unsent. With a 7-byte size line and sent at 10, the
        // first piece is passed over, skip drops to 3, and the data resumes at its byte 3.
        size_t skip = sent;
        iovec w[3];
        int n = 0;
        for (auto& piece : v) {
          if (skip >= piece.iov_len) { skip -= piece.iov_len; continue; }
          w[n++] = {static_cast<char*>(piece.iov_base) + skip, piece.iov_len - skip};
          skip = 0;
        }
        ssize_t s = writev(fd, w, n);
        if (s <= 0) { ok = false; break; }
        sent += static_cast<size_t>(s);
      }
      done += static_cast<size_t>(r);
    }
    // The zero-length chunk ends the body; without it the server would keep waiting for more.
    if (ok) ok = send_all(fd, "0\r\n\r\n", 5);
  }
  std::string body;
  // The answer is read even after a failed send, because a server may reject an upload before
  // taking all of it.
  int status = read_answer(fd, 120, &body);
  double s = secs_since(t0);
  close(fd);
  close(file);
  std::printf("%d %.6f %s\n", status, s, ok ? "sent" : "send-failed");
  return status == 200 ? 0 : 1;
}

// startup -------------------------------------------------------------------------------------
int cmd_startup(int rounds, int port, char** argv) {
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    // Taken before the spawn, so creating the process is part of the measured time.
    auto t0 = Clock::now();
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv, environ) != 0) return std::perror("spawn"), 1;
    posix_spawn_file_actions_destroy(&quiet);
    // Stays -1 when no connection succeeds within 10 s, which counts the round as a failure.
    int status = -1;
    while (secs_since(t0) < 10) {
      int fd = connect_to(port, true);
      // Tight, but yielding: a loop that never yields starves the server it just started
      // when both share 2 CPUs (start-up read ~10 ms instead of ~1.5 ms for the same server).
      if (fd < 0) { sched_yield(); continue; }
      const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      send_all(fd, req, sizeof req - 1);
      // Only the first accepted connection is tried; whatever it yields decides the round.
      status = read_answer(fd, 5);
      close(fd);
      break;
    }
    // Read before the child is stopped, so shutdown time stays out of the result.
    double t = secs_since(t0) * 1000;
    kill(pid, SIGTERM);
    auto k0 = Clock::now();
    int ws = 0;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
      // After 2 s of grace the child is killed and reaped, so it is gone before the next round
      // starts a server on the same port.
      if (secs_since(k0) > 2) { kill(pid, SIGKILL); waitpid(pid, &ws, 0); break; }
      usleep(1000);
    }
    if (status != 200) {
      std::fprintf(stderr, "startup: round %d got status %d (%s)\n", i, status, g_why.c_str());
      ++failures;
      // Failed rounds add no time to the list, but they make the exit status 1.
      continue;
    }
    ms.push_back(t);
  }
  for (double v : ms) std::printf("%.3f ", v);
  std::sort(ms.begin(), ms.end());
  std::printf("\nfailures %d\n", failures);
  if (ms.empty()) return 1;
  // With an even count this takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
  std::printf("median_ms %.3f\n", ms[ms.size() / 2]);
  return failures ? 1 : 0;
}

// slow ----------------------------------------------------------------------------------------
long proc_status_kib(int pid, const char* key) {
  // Finds the line starting with key and reads the number after it, atol skipping the blanks:
  // "VmRSS: 5120 kB" gives 5120. "Threads:" works the same way but is a plain count. -1 means no
  // such line or no such process.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

int socket_fds(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // readlink adds no terminator; the zeroed array and the size less one provide it. Links to
      // sockets read "socket:[...]", while "." and ".." are not links and drop out.
      char target[64] = {};
      std::string p = dir + "/" + e->d_name;
      if (readlink(p.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

int cmd_slow(int port, int n, int secs, size_t burst, int pid) {
  std::printf("idle_rss_kib %ld idle_threads %ld\n", proc_status_kib(pid, "VmRSS:"),
              proc_status_kib(pid, "Threads:"));
  std::vector<int> fds;
  // Announces a 100 MiB body, so with a burst well below that each upload stays unfinished for the
  // whole measurement.
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Length: 104857600\r\n\r\n";
  std::vector<char> chunk(burst, 'b');
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    send_all(fd, head.data(), head.size());
    for (size_t sent = 0; sent < burst;) {  // never blocks for long: a queued one keeps the rest
      ssize_t w = send(fd, chunk.data() + sent, burst - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    fds.push_back(fd);
  }
  auto t0 = Clock::now();
  while (secs_since(t0) < secs) {
    // One byte per half second makes the 2 bytes/s. Send results are ignored here, as the poll
    // further down finds the connections that ended.
    for (int fd : fds) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    usleep(500 * 1000);
  }
  // Measured while the uploads are still open; closing them first would let the server release
  // what is being counted.
  long rss = proc_status_kib(pid, "VmRSS:");
  long threads = proc_status_kib(pid, "Threads:");
  // One socket is taken off for the server's listener, so the figure holds for a server with no
  // other sockets of its own.
  int accepted = socket_fds(pid) - 1;
  int open_now = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) ++open_now;  // no answer and no close yet: still in flight
  }
  std::printf("inflight_rss_kib %ld threads %ld accepted %d open %d of %zu\n", rss, threads,
              accepted, open_now, fds.size());
  for (int fd : fds) close(fd);
  return 0;
}

// probe ---------------------------------------------------------------------------------------
// Sends `head` then `body_len` body bytes (chunked when asked) while watching for an early
// answer; returns the status as read_answer does, or "reset".
std::string exchange(int port, const std::string& head, size_t body_len, bool chunked) {
  int fd = connect_to(port);
  if (fd < 0) return "refused";
  // Non-blocking, so that a full send buffer cannot hide an answer that arrives in the middle of
  // the body.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<char> data(256 * 1024, 'z');
  std::string pending = head;
  size_t body_left = body_len;
  // Starts true for a plain body, which lets one end test serve both framings.
  bool trailer_sent = !chunked;
  auto t0 = Clock::now();
  bool answered = false;
  while (secs_since(t0) < 60) {
    if (pending.empty()) {
      if (body_left > 0) {
        // Refilled only when empty, so memory stays near one 256 KiB piece however long the body
        // is. A chunked body of 314572801 bytes goes out as 1200 full chunks, one chunk of 1 byte,
        // then the end marker.
        size_t n = std::min(body_left, data.size());
        if (chunked) {
          char line[32];
          std::snprintf(line, sizeof line, "%zx\r\n", n);
          pending = line;
          pending.append(data.data(), n);
          pending += "\r\n";
        } else {
          pending.assign(data.data(), n);
        }
        body_left -= n;
      } else if (!trailer_sent) {
        pending = "0\r\n\r\n";
        trailer_sent = true;
      }
    }
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 1000) < 0) break;
    // Looked at before writing: once the server answers or hangs up, the rest of the body is not
    // sent.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) { answered = true; break; }
    if (p.revents & POLLOUT) {
      ssize_t w = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      // A failed send also goes on to read_answer, because the reply may already be waiting in the
      // receive buffer.
      if (w < 0 && errno != EAGAIN) { answered = true; break; }
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
    }
    if (pending.empty() && body_left == 0 && trailer_sent) { answered = true; break; }
  }
  // Back to blocking mode, the mode read_answer gets from its other callers.
  fcntl(fd, F_SETFL, 0);
  int st = answered ? read_answer(fd, 30) : -1;
  close(fd);
  if (st == -1) return "reset/timeout";
  if (st == 0) return "closed, no answer";
  return std::to_string(st);
}

// fields includes Host: 100 gives Host plus X-F1 to X-F99, and 1 gives a plain GET.
std::string get_with_fields(int port, int fields, size_t value_len) {
  std::string h = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 1; i < fields; ++i)  // Host is the first field
    h += "X-F" + std::to_string(i) + ": " + std::string(value_len, 'v') + "\r\n";
  return h + "\r\n";
}

// Seconds until the server closes a connection that sent `what` and then stalls.
std::string seconds_to_close(int port, const std::string& what, double limit) {
  int fd = connect_to(port);
  if (fd < 0) return "refused";
  send_all(fd, what.data(), what.size());
  // Counted from the end of the send, so this is the time the server tolerates silence.
  auto t0 = Clock::now();
  char buf[4096];
  std::string result = "still open after " + std::to_string(static_cast<int>(limit)) + " s";
  while (secs_since(t0) < limit) {
    pollfd p{fd, POLLIN, 100};
    // Waits in slices of 100 ms so that the limit is checked even when nothing arrives.
    if (poll(&p, 1, 100) > 0) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      // An interim 100 is not the server's verdict, so the wait goes on.
      if (r > 0 && std::strncmp(buf, "HTTP/1.1 100", 12) == 0) continue;
      char out[96];
      std::snprintf(out, sizeof out, "%s after %.1f s", r > 0 ? "answered" : "closed",
                    secs_since(t0));
      // Characters 9 to 11 hold the status: "HTTP/1.1 408" gives 408. A reset is reported as
      // closed, like an orderly end.
      if (r > 0) result = std::string(out) + " (" + std::string(buf, 12).substr(9, 3) + ")";
      else result = out;
      break;
    }
  }
  close(fd);
  return result;
}

int cmd_probe(int port, int idle_s, int cap) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Flushed row by row, so finished results show while the slower checks are still running, even
  // through a pipe.
  auto row = [](const char* name, const std::string& r) { std::printf("%s: %s\n", name, r.c_str()); std::fflush(stdout); };
  row("get", exchange(port, get_with_fields(port, 1, 0), 0, false));
  row("fields_100", exchange(port, get_with_fields(port, 100, 8), 0, false));
  row("fields_101", exchange(port, get_with_fields(port, 101, 8), 0, false));
  row("fields_10000", exchange(port, get_with_fields(port, 10000, 8), 0, false));
  row("one_field_70KiB", exchange(port, get_with_fields(port, 2, 70000), 0, false));
  // 59 values of 1200 bytes make 70800, about the size of the single 70000-byte value above, but
  // spread over many fields.
  row("fields_60x1200B", exchange(port, get_with_fields(port, 60, 1200), 0, false));
  row("fields_10000x200B", exchange(port, get_with_fields(port, 10000, 200), 0, false));
  // 89 values of 23000 bytes make 2047000, a very large head that still has fewer than 100 fields.
  row("fields_2MiB_total", exchange(port, get_with_fields(port, 90, 23000), 0, false));
  const std::string post = "POST /upload HTTP/1.1\r\n" + host;
  // Only the head is sent, announcing 300 MiB plus one byte, so the server has to decide from the
  // length alone. The next two send real chunked bodies of exactly 300 MiB and one byte more.
  row("length_314572801", exchange(port, post + "Content-Length: 314572801\r\n\r\n", 0, false));
  row("chunked_314572800", exchange(port, post + "Transfer-Encoding: chunked\r\n\r\n", 314572800, true));
  row("chunked_314572801", exchange(port, post + "Transfer-Encoding: chunked\r\n\r\n", 314572801, true));
  // Three idle periods and 2 s of slack: an idle time of 5 s gives 17 s before a connection is
  // reported as still open.
  const double limit = idle_s * 3 + 2;
  row("idle_no_bytes", seconds_to_close(port, "", limit));
  row("idle_mid_header", seconds_to_close(port, "GET / HTTP/1.1\r\nHost: 127", limit));
  row("idle_mid_body", seconds_to_close(port, post + "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'b'), limit));
  // 3e8 is 1000 in hex, so this chunk is complete; what never comes is the next size line.
  row("idle_mid_chunked", seconds_to_close(port, post + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'b') + "\r\n", limit));
  // Connection cap: CAP+8 uploads in flight; how are the extra ones treated?
  std::vector<int> fds;
  for (int i = 0; i < cap + 8; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    // Sends 100 of 1000000 announced bytes, so each accepted upload keeps its place.
    std::string h = post + "Content-Length: 1000000\r\n\r\n" + std::string(100, 'b');
    send_all(fd, h.data(), h.size());
    fds.push_back(fd);
    usleep(2000);
  }
  // Gives the server time to answer or close the extra connections before they are counted.
  usleep(500 * 1000);
  int refused = 0, status503 = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    // Readable means an answer or a close; connections with nothing to read are the ones left in
    // flight.
    if (poll(&p, 1, 0) > 0) {
      char buf[64] = {};
      ssize_t r = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
      // Everything readable that is not a 503 lands in refused, a different status included.
      if (r > 12 && std::strncmp(buf + 9, "503", 3) == 0) ++status503; else ++refused;
    }
  }
  auto g0 = Clock::now();
  // Runs while the uploads are still open, to show whether a plain GET gets through at the cap and
  // how long it takes.
  std::string get_during = exchange(port, get_with_fields(port, 1, 0), 0, false);
  get_during += " after " + std::to_string(static_cast<int>(secs_since(g0) * 1000)) + " ms";
  char capline[256];
  std::snprintf(capline, sizeof capline, "%zu opened: %d answered 503, %d closed, %zu left in flight; GET / meanwhile: %s",
                fds.size(), status503, refused, fds.size() - status503 - refused, get_during.c_str());
  row("cap_plus_8", capline);
  for (int fd : fds) close(fd);
  // Lets the server notice the closed uploads, so get_after tests recovery and not the cap again.
  usleep(300 * 1000);
  row("get_after", exchange(port, get_with_fields(port, 1, 0), 0, false));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // sendfile and writev take no MSG_NOSIGNAL flag, so without this a server that closes early
  // would kill the client instead of causing a failed write.
  signal(SIGPIPE, SIG_IGN);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "upload" && argc >= 4) return cmd_upload(std::atoi(argv[2]), argv[3], argc > 4 && std::strcmp(argv[4], "chunked") == 0);
  // argv + 5 is the command after "--"; it ends with main's own null pointer, as posix_spawn
  // needs.
  if (cmd == "startup" && argc >= 6 && std::strcmp(argv[4], "--") == 0) return cmd_startup(std::atoi(argv[2]), std::atoi(argv[3]), argv + 5);
  if (cmd == "slow" && argc == 7) return cmd_slow(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  if (cmd == "probe" && argc == 5) return cmd_probe(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: see the top of hb.cpp\n");
  return 2;
}
