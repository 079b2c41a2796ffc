// (d) CivetWeb 1.15 as Debian ships it (libcivetweb-dev): a fixed pool of worker threads, one
// connection each; mg_read() de-chunks and reads straight into our 256 KiB buffer.
//   srv_civetweb PORT UPLOAD_DIR INDEX_FILE [IDLE_S=30] [CAP=256]
#include <civetweb.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr size_t kBuf = 256 * 1024;
constexpr long long kMaxBody = 314572800;

std::string g_dir, g_index;

int refuse(mg_connection* c, int status, const char* what) {
  mg_send_http_error(c, status, "%s", what);
  return status;
}

int on_index(mg_connection* c, void*) {
  const mg_request_info* ri = mg_get_request_info(c);
  if (std::strcmp(ri->request_method, "GET") != 0) return refuse(c, 405, "method");
  mg_send_http_ok(c, "text/html; charset=utf-8", static_cast<long long>(g_index.size()));
  mg_write(c, g_index.data(), g_index.size());
  return 200;
}

int on_upload(mg_connection* c, void*) {
  const mg_request_info* ri = mg_get_request_info(c);
  if (std::strcmp(ri->request_method, "POST") != 0) return refuse(c, 405, "method");
  if (ri->content_length > kMaxBody) return refuse(c, 413, "size");
  std::string path = g_dir + "/upload-XXXXXX";
  int out = mkostemp(path.data(), O_CLOEXEC);
  if (out < 0) return refuse(c, 500, "file");
  std::unique_ptr<char[]> buf(new char[kBuf]);
  long long total = 0;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    int n = mg_read(c, buf.get() + used, kBuf - used);
    if (n < 0) ok = false;
    if (n > 0) used += static_cast<size_t>(n), total += n;
    if (total > kMaxBody) break;  // chunked bodies are counted here
    if (n <= 0 || used == kBuf) {
      ok = ok && write(out, buf.get(), used) == static_cast<ssize_t>(used);
      used = 0;
    }
    if (n <= 0 || !ok) break;
  }
  close(out);
  // mg_read() also ends with 0 when the client stalls past the timeout or goes away.
  if (ri->content_length >= 0 && total != ri->content_length) ok = false;
  if (total > kMaxBody || !ok) {
    unlink(path.c_str());
    return refuse(c, total > kMaxBody ? 413 : 400, total > kMaxBody ? "size" : "body");
  }
  std::string body = "{\"ok\":true,\"bytes\":" + std::to_string(total) + ",\"file\":\"" + path + "\"}";
  mg_send_http_ok(c, "application/json", static_cast<long long>(body.size()));
  mg_write(c, body.data(), body.size());
  return 200;
}

// Routing from begin_request, which is set before mg_start(): handlers set with
// mg_set_request_handler() after mg_start() miss requests that come in between (404).
int route(mg_connection* c) {
  const char* uri = mg_get_request_info(c)->local_uri;
  if (std::strcmp(uri, "/") == 0) return on_index(c, nullptr);
  if (std::strcmp(uri, "/upload") == 0) return on_upload(c, nullptr);
  return refuse(c, 404, "not found");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return std::fprintf(stderr, "usage: %s PORT DIR INDEX [IDLE_S] [CAP]\n", argv[0]), 2;
  g_dir = argv[2];
  std::ifstream f(argv[3], std::ios::binary);
  g_index.assign(std::istreambuf_iterator<char>(f), {});
  const std::string ports = std::string("127.0.0.1:") + argv[1];
  const std::string timeout_ms = std::to_string((argc > 4 ? std::atoi(argv[4]) : 30) * 1000);
  const std::string threads = argc > 5 ? argv[5] : "256";  // one thread per connection in flight
  const char* options[] = {"listening_ports", ports.c_str(),
                           "num_threads", threads.c_str(),
                           "request_timeout_ms", timeout_ms.c_str(),
                           "max_request_size", "65536",  // the header block, bytes
                           "listen_backlog", "128",
                           "enable_keep_alive", "no",
                           "tcp_nodelay", "1",
                           "access_control_allow_origin", "",
                           nullptr};
  mg_init_library(0);
  mg_callbacks callbacks{};
  callbacks.begin_request = route;
  if (!mg_start(&callbacks, nullptr, options)) return std::fprintf(stderr, "cannot listen\n"), 1;
  for (;;) pause();
}
