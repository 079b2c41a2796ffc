// Shows a test page through run_window the way the launcher does: a detached service thread
// on a free loopback port, the window on the main thread, exit status 0 once it is closed.
//   dara-window-demo [PAGE_DELAY_MS]
// Prints the page's address as its first line and then "GET <path>" for every request.
// The page holds one request open (/hang) for as long as the process lives, and reports a
// file dropped on its red box as "DROPPED <file name>".
// Exits with status 3 and one line on standard error when run_window fails.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "window.h"

namespace {

// Every colour is one the checks look for in screenshots: the body is left transparent so
// the window's own background shows around the boxes.
std::string page(int port) {
  const std::string elsewhere = "http://localhost:" + std::to_string(port) + "/elsewhere";
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test page</title>
<style>
  html, body { margin: 0; height: 100%; }
  a, div, input { position: absolute; left: 40px; width: 200px; height: 80px; display: block; }
  #box { top: 40px; background: #e04020; }
  #take { top: 40px; opacity: 0; }
  #away { top: 160px; background: #20c040; }
  #popup { top: 280px; background: #2040e0; }
  #inside { top: 400px; background: #c0c020; }
</style></head>
<body>
  <div id="box"></div>
  <a id="away" href=")" +
         elsewhere + R"("></a>
  <a id="popup" href="/popup" target="_blank"></a>
  <a id="inside" href="/second"></a>
  <input type="file" id="take">
  <script>
    fetch('/hang');
    // Files dropped on the red box land in the invisible file input over it: WebKitGTK
    // hands dropped files to file inputs, not to a page's own drop handler.
    const take = document.getElementById('take');
    take.addEventListener('change', () => {
      fetch('/dropped?name=' + encodeURIComponent(take.files[0] ? take.files[0].name : ''));
    });
  </script>
</body></html>
)";
}

const char* SECOND_PAGE = R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; background: #8020a0; }</style></head>
<body></body></html>
)";

}  // namespace

int main(int argc, char** argv) {
  const auto page_delay = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 0);
  // Never destroyed: its threads are still serving when the window closes.
  auto* server = new httplib::Server;
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "dara-window-demo: cannot bind a port\n");
    return 1;
  }
  server->set_logger([](const httplib::Request& req, const httplib::Response&) {
    std::printf("%s %s\n", req.method.c_str(), req.path.c_str());
    std::fflush(stdout);
  });
  server->Get("/", [port, page_delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(page_delay);
    res.set_content(page(port), "text/html; charset=utf-8");
  });
  server->Get("/second", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(SECOND_PAGE, "text/html; charset=utf-8");
  });
  server->Get("/dropped", [](const httplib::Request& req, httplib::Response& res) {
    std::printf("DROPPED %s\n", req.get_param_value("name").c_str());
    std::fflush(stdout);
    res.set_content("ok", "text/plain");
  });
  server->Get("/hang", [](const httplib::Request& req, httplib::Response& res) {
    // Logged on arrival: the logger only runs once a handler is done.
    std::printf("OPEN %s\n", req.path.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(10));
    res.set_content("late", "text/plain");
  });
  std::thread([server] { server->listen_after_bind(); }).detach();

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  try {
    dara::desktop::run_window(url, {});
  } catch (const dara::desktop::WindowError& e) {
    std::fprintf(stderr, "window error: %s\n", e.what());
    return 3;
  }
  std::fflush(nullptr);
  // Like the launcher: end without tearing down what the serving threads still use.
  std::quick_exit(0);
}
