// How the service's handlers answer: JSON bodies, and the generic failure answer.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace dara {

// A JSON object with the given status, content type application/json.
void answer_json(httplib::Response& res, int status, const nlohmann::json& body);

// 400/500 with `error_code` (and `error` when not empty).
void answer_error(httplib::Response& res, int status, const std::string& error_code,
                  const std::string& error = {});

// A handler failed in a way it does not expect: a plain 500 without internals, and one line
// on standard error for the log.
void answer_unexpected_failure(const httplib::Request& req, httplib::Response& res,
                               std::exception_ptr failure);

}  // namespace dara
