// (a) cpp-httplib as Debian ships it (compiled libcpp-httplib 0.11.4), configured the way the
// service configures it today: a thread per connection, one request per connection.
//   srv_httplib PORT UPLOAD_DIR INDEX_FILE [IDLE_S=30]
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr size_t kBuf = 256 * 1024;
constexpr size_t kMaxBody = 314572800;

// Takes the place of the library's fixed pool: a slow upload holds its own thread and does not
// keep other connections waiting in a queue.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  // The threads are detached, so there is nothing to join.
  void shutdown() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: %s PORT DIR INDEX [IDLE_S]\n", argv[0]), 2;
  const std::string dir = argv[2];
  std::ifstream f(argv[3], std::ios::binary);
  const std::string index(std::istreambuf_iterator<char>(f), {});
  const int idle_s = argc > 4 ? std::atoi(argv[4]) : 30;

  httplib::Server svr;
  svr.new_task_queue = [] { return new ThreadPerConnection; };
  svr.set_payload_max_length(kMaxBody);
  svr.set_read_timeout(idle_s, 0);
  // One request per connection, so a thread ends with its answer.
  svr.set_keep_alive_max_count(1);
  svr.set_tcp_nodelay(true);
  svr.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(index, "text/html; charset=utf-8");
  });
  svr.Post("/upload", [&](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string path = dir + "/upload-XXXXXX";
    // mkostemp() writes the unique name over the X's in path, which is later reported or unlinked.
    int out = mkostemp(path.data(), O_CLOEXEC);
    std::unique_ptr<char[]> buf(new char[kBuf]);
    size_t used = 0, total = 0;
    bool ok = out >= 0;
    // A short write counts as failure. Once ok is false nothing more is written, which also covers
    // a file that failed to open.
    auto flush = [&] { ok = ok && write(out, buf.get(), used) == static_cast<ssize_t>(used); used = 0; };
    // The library hands the body over in pieces of at most 4 KiB; gather them to 256 KiB.
    bool read = reader([&](const char* data, size_t n) {
      total += n;
      // Returning false makes the library stop reading.
      if (total > kMaxBody) return false;
      while (n > 0) {
        // With used = 262000 and n = 4096, the first pass copies 144 bytes and flushes, and the
        // second copies the other 3952.
        size_t k = std::min(n, kBuf - used);
        std::memcpy(buf.get() + used, data, k);
        used += k, data += k, n -= k;
        if (used == kBuf) flush();
      }
      return ok;
    });
    // Writes the tail that did not fill the buffer; it must precede the test of ok.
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
  if (!svr.listen("127.0.0.1", std::atoi(argv[1]))) return std::perror("listen"), 1;
}
