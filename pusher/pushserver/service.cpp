/*
 * Connects the HTTP server to its handlers: make_app hands it a guard, a request handler and a
 * logger, and the handler looks up the route and fills in the response as a static file, a JSON
 * status or a push. The handlers share one read-only copy of the context. Shutdown goes through
 * end_service, whose steps run in a fixed order, whether it is called directly or from a
 * termination request.
 */
#include "service.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "adb_bridge.h"
#include "child_process.h"
#include "dara_endpoint.h"
#include "http_answers.h"
#include "request_guard.h"
#include "routes.h"
#include "static_files.h"
#include "temp_folder.h"
#include "termination.h"
#include "utf8_path.h"

namespace dara {

namespace {

bool read_whole_file(const std::filesystem::path& path, std::string& text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// The bridge's "ok" only says that a device is ready. It is refined here by looking for the mod
// folder, so a ready headset without one is reported as "no_mods", still with its model and
// serial.
nlohmann::json quest_status(const Context& context, const std::optional<std::string>& requested) {
  bridge::DeviceReport report = bridge::_device_state(context, requested);
  nlohmann::json answer = {{"state", bridge::wire_code(report.choice.state)}};
  if (report.listing_timed_out) answer["detail"] = "adb_timeout";
  if (report.choice.state == bridge::DeviceState::ok) {
    const std::string& serial = *report.choice.serial;
    // The report need not hold the chosen device's model. Asking before the device list is built
    // puts the answer into that device's entry as well.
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

void serve_static_file(const Context& context, std::string_view relative, http::Response& res) {
  const auto file = static_file(context.BASE / "static", relative);
  std::string content;
  // The order of the tests matters: the file is dereferenced only once it is known to be there.
  // Either failure gives the same bare 404.
  if (!file || !read_whole_file(*file, content)) {
    res.status = 404;
    return;
  }
  res.content_type = content_type_for(path_to_utf8(file->filename()));
  res.body = std::move(content);
}

void log_request(const http::Request& req, const http::Response& res) {
  // Status polls every two seconds would flood the log file; keep what says something.
  if (req.method == "GET" && res.status < 400) return;
  std::printf("%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  // Standard output sent to a file is buffered, so without the flush a line could wait long after
  // its request.
  std::fflush(stdout);
}

// Every request the guard let through, by the route table.
void dispatch(const Context& context, const http::Request& req, http::BodyReader& body,
              http::Response& res) {
  const Route* route = find_route(req.path);
  if (route == nullptr) {
    res.status = 404;
    return;
  }
  switch (route->id) {
    case RouteId::page:
      return serve_static_file(context, "index.html", res);
    case RouteId::static_files:
      return serve_static_file(context, std::string_view(req.path).substr(route->path.size()), res);
    case RouteId::status:
      return answer_json(res, 200, quest_status(context, req.query_param("serial")));
    case RouteId::push:
      return dara_endpoint(context, req, body, res);
  }
}

}  // namespace

std::unique_ptr<http::Server> make_app(const Context& context) {
  http::Limits limits;
  limits.max_body_bytes = MAX_CONTENT_LENGTH;
  // Copied once for the handlers, which may outlive the caller's context.
  return std::make_unique<http::Server>(
      limits, &guard_request,
      [shared = std::make_shared<const Context>(context)](
          const http::Request& req, http::BodyReader& body, http::Response& res) {
        dispatch(*shared, req, body, res);
      },
      &log_request);
}

void remove_stale_push_folders() {
  platform::remove_stale_temp_folders(PUSH_FOLDER_PREFIX);
}

void end_service(http::Server& app) {
  // Stopping comes first so that no new connection brings more work. The children end before the
  // folders go, so no adb is still reading files that are being deleted.
  app.stop();
  proc::end_all_children();
  platform::remove_live_temp_folders();
}

void end_service_on_request(http::Server& app) {
  // The callback keeps a reference, so the server object has to live as long as a termination
  // request can arrive.
  platform::on_termination_request([&app] {
    end_service(app);
    platform::end_process(0);
  });
}

int bind_app(http::Server& app, const std::string& host, int port) {
  return app.bind(host, port);
}

void serve_app(http::Server& app) {
  app.serve();
}

void run_app(http::Server& app, const std::string& host, int port) {
  // The bound port is dropped here; a caller that passes 0 and needs the number calls the two
  // halves itself.
  bind_app(app, host, port);
  serve_app(app);
}

}  // namespace dara
