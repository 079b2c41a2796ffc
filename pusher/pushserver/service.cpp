#include "service.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "adb_bridge.h"
#include "child_process.h"
#include "dara_endpoint.h"
#include "http_answers.h"
#include "listen_socket.h"
#include "request_guard.h"
#include "routes.h"
#include "static_files.h"
#include "temp_folder.h"
#include "termination.h"
#include "utf8_path.h"

namespace dara {

namespace {

// Every connection gets a thread of its own, so a push that copies for minutes never holds
// up a status request (the library's fixed pool would). shutdown() waits for the threads
// still running so that a stopped server is never touched again.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

bool read_whole_file(const std::filesystem::path& path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

nlohmann::json quest_status(const Context& context, const std::optional<std::string>& requested) {
  bridge::DeviceReport report = bridge::_device_state(context, requested);
  nlohmann::json answer = {{"state", bridge::wire_code(report.choice.state)}};
  if (report.listing_timed_out) answer["detail"] = "adb_timeout";
  if (report.choice.state == bridge::DeviceState::ok) {
    const std::string& serial = *report.choice.serial;
    if (!report.models.contains(serial)) report.models[serial] = bridge::model(context, serial);
    const bool has_target = bridge::_find_target(context, serial).has_value();
    answer["state"] = has_target ? "ok" : "no_mods";
    answer["model"] = report.models[serial];
    answer["serial"] = serial;
  }
  nlohmann::json devices = nlohmann::json::array();
  for (const bridge::ListedDevice& device : report.devices) {
    nlohmann::json entry = {{"serial", device.serial}, {"state", bridge::wire_code(device.state)}};
    if (const auto model = report.models.find(device.serial); model != report.models.end()) {
      entry["model"] = model->second;
    }
    devices.push_back(std::move(entry));
  }
  answer["devices"] = std::move(devices);
  return answer;
}

std::optional<std::string> requested_serial(const httplib::Request& req) {
  if (!req.has_param("serial")) return std::nullopt;
  return req.get_param_value("serial");
}

void index(const Context& context, httplib::Response& res) {
  std::string page;
  if (!read_whole_file(context.BASE / "static" / "index.html", page)) {
    res.status = 404;
    return;
  }
  res.set_content(std::move(page), "text/html; charset=utf-8");
}

void serve_static_file(const Context& context, const std::string& relative,
                       httplib::Response& res) {
  const auto file = static_file(context.BASE / "static", relative);
  std::string content;
  if (!file || !read_whole_file(*file, content)) {
    res.status = 404;
    return;
  }
  res.set_content(std::move(content),
                  std::string(content_type_for(path_to_utf8(file->filename()))));
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
  // Status polls every two seconds would flood the log file; keep what says something.
  if (req.method == "GET" && res.status < 400) return;
  std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  std::fflush(stdout);
}

}  // namespace

std::unique_ptr<httplib::Server> make_app(const Context& context) {
  // Copied once for the handlers, which may outlive the caller's context.
  const auto shared = std::make_shared<const Context>(context);
  auto app = std::make_unique<httplib::Server>();
  app->new_task_queue = [] { return new ThreadPerConnection; };
  app->set_payload_max_length(MAX_CONTENT_LENGTH);
  // Uploads of a few hundred MiB from a slow disk may stall for a while between chunks.
  app->set_read_timeout(std::chrono::seconds(60));
  app->set_socket_options([](socket_t sock) {
    platform::set_listen_socket_options(static_cast<platform::NativeSocket>(sock));
  });
  // One request per connection: an answer given before the body was read (a refusal) must
  // never let the rest of that body be taken for a request of its own.
  app->set_keep_alive_max_count(1);
  // Answers are small; waiting for the client's delayed ACK would add tens of milliseconds.
  app->set_tcp_nodelay(true);
  app->set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  app->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const auto handled = guard_request(req, res);
    // The library hands routing a request object of its own; only its view here is const.
    if (handled == httplib::Server::HandlerResponse::Unhandled) {
      take_push_body_raw(const_cast<httplib::Request&>(req));
    }
    return handled;
  });
  app->set_exception_handler(&answer_unexpected_failure);
  app->set_logger(&log_request);

  for (const Route& r : ROUTES) {
    const std::string path(r.path);
    switch (r.id) {
      case RouteId::page:
        app->Get(path, [shared](const httplib::Request&, httplib::Response& res) {
          index(*shared, res);
        });
        break;
      case RouteId::static_files:
        app->Get(path + "(.*)", [shared](const httplib::Request& req, httplib::Response& res) {
          serve_static_file(*shared, req.matches[1].str(), res);
        });
        break;
      case RouteId::status:
        app->Get(path, [shared](const httplib::Request& req, httplib::Response& res) {
          answer_json(res, 200, quest_status(*shared, requested_serial(req)));
        });
        break;
      case RouteId::push:
        app->Post(path, [shared](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& content) {
          dara_endpoint(*shared, req, res, content);
        });
        break;
    }
  }
  return app;
}

void remove_stale_push_folders() {
  platform::remove_stale_temp_folders(PUSH_FOLDER_PREFIX);
}

void end_service(httplib::Server& app) {
  app.stop();
  proc::end_all_children();
  platform::remove_live_temp_folders();
}

void end_service_on_request(httplib::Server& app) {
  platform::on_termination_request([&app] {
    end_service(app);
    platform::end_process(0);
  });
}

int bind_app(httplib::Server& app, const std::string& host, int port) {
  const int bound =
      port == 0 ? app.bind_to_any_port(host) : (app.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    throw PortUnavailable("cannot listen on " + host + ":" + std::to_string(port));
  }
  return bound;
}

void serve_app(httplib::Server& app) {
  if (!app.listen_after_bind()) throw std::runtime_error("the HTTP service stopped unexpectedly");
}

void run_app(httplib::Server& app, const std::string& host, int port) {
  bind_app(app, host, port);
  serve_app(app);
}

}  // namespace dara
