/*
 * Turns a status and a JSON value into an uncached response; errors take the same path.
 */
#include "http_answers.h"

namespace dara {

void answer_json(http::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.headers.emplace_back("Cache-Control", "no-store");
  res.content_type = "application/json";
  // Invalid UTF-8 in a string, say from a file name, becomes U+FFFD; the default handler would
  // throw.
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer_error(http::Response& res, int status, const std::string& error_code,
                  const std::string& error) {
  nlohmann::json body = {{"error_code", error_code}};
  if (!error.empty()) body["error"] = error;
  answer_json(res, status, body);
}

}  // namespace dara
