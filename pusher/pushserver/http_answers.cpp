#include "http_answers.h"

#include <httplib.h>

#include <cstdio>

namespace dara {

void answer_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& error_code,
                  const std::string& error) {
  nlohmann::json body = {{"error_code", error_code}};
  if (!error.empty()) body["error"] = error;
  answer_json(res, status, body);
}

void answer_unexpected_failure(const httplib::Request& req, httplib::Response& res,
                               std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "%s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
  res.status = 500;
  res.set_content("Internal Server Error\n", "text/plain");
}

}  // namespace dara
