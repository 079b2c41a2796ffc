// POST /api/dara: takes one uploaded map archive and installs it on the headset.
#pragma once

#include <string_view>

#include "context.h"
#include "http_server.h"

namespace dara {

// Every push works in a private temporary folder whose name starts with this.
inline constexpr const char* PUSH_FOLDER_PREFIX = "clpush-";

// Reads the multipart body through its own streaming parser as it arrives.
void dara_endpoint(const Context& context, const http::Request& req, http::BodyReader& body,
                   http::Response& res);

// --- pure rules ---

// The upload's file name ends with ".zip" in any mix of case.
bool is_zip_name(std::string_view filename);

}  // namespace dara
