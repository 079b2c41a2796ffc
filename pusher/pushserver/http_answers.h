// How the service's handlers answer: JSON bodies with a status.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "http_server.h"

namespace dara {

// A JSON object with the given status, content type application/json.
void answer_json(http::Response& res, int status, const nlohmann::json& body);

// 400/500 with `error_code` (and `error` when not empty).
void answer_error(http::Response& res, int status, const std::string& error_code,
                  const std::string& error = {});

}  // namespace dara
