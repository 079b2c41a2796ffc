#include "launcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "open_url.h"
#include "port_probe.h"
#include "service.h"
#include "window.h"

namespace dara::desktop {

namespace {

[[noreturn]] void browser_fallback(const std::string& url, const std::exception& failure) {
  std::fprintf(stderr,
               "CubeLathe Dara could not open its window (%s).\n"
               "Its page opens in your web browser instead: %s\n"
               "Keep this program running while you use the page; end it to stop CubeLathe "
               "Dara.\n",
               failure.what(), url.c_str());
  std::fflush(stderr);
  platform::open_in_browser(url);
  // Serve until the process is ended from outside: wait on a signal nothing ever gives.
  std::promise<void> never;
  const auto forever = never.get_future();
  for (;;) forever.wait();
}

}  // namespace

bool wait_up(const std::string& url, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // url is http://HOST:PORT, as main makes it.
  const std::string_view authority = std::string_view(url).substr(url.find("//") + 2);
  const std::size_t colon = authority.rfind(':');
  const std::string host(authority.substr(0, colon));
  const int port = std::stoi(std::string(authority.substr(colon + 1)));
  while (std::chrono::steady_clock::now() - start < timeout) {
    const std::optional<int> status = http::get_status(host, port, "/", READY_REQUEST_TIMEOUT);
    if (status && *status >= 200 && *status <= 299) return true;
    std::this_thread::sleep_for(READY_PAUSE);
  }
  return false;
}

int pick_port() {
  if (platform::loopback_port_is_free(PREFERRED_PORT)) return PREFERRED_PORT;
  return platform::os_picked_loopback_port();
}

void main(const Context& context, http::Server& app) {
  const int port = pick_port();
  const auto stopped = [](const std::exception& e) {
    std::fprintf(stderr, "cubelathe-dara: the HTTP service stopped: %s\n", e.what());
  };
  // Bound here, before the readiness poll starts, so that its first request finds the port
  // listening instead of waiting a pause for a thread that has not got that far.
  bool bound = false;
  try {
    bind_app(app, LOOPBACK, port);
    bound = true;
  } catch (const std::exception& e) {
    stopped(e);
  }
  if (bound) {
    // Detached: the service thread never keeps the process alive.
    std::thread([&app, stopped] {
      try {
        serve_app(app);
      } catch (const std::exception& e) {
        stopped(e);
      }
    }).detach();
  }
  const std::string url = std::string("http://") + LOOPBACK + ":" + std::to_string(port);
  wait_up(url);
  try {
    run_window(url, context.ICON_PNG);
  } catch (const std::exception& e) {
    browser_fallback(url, e);
  }
}

}  // namespace dara::desktop
