// POST /api/dara: takes one uploaded map archive and installs it on the headset.
#pragma once

#include <httplib.h>

#include <string_view>

#include "context.h"

namespace dara {

// Every push works in a private temporary folder whose name starts with this.
inline constexpr const char* PUSH_FOLDER_PREFIX = "clpush-";

void dara_endpoint(const Context& context, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content);

// Runs before routing. The HTTP library would parse a multipart body itself, a byte at a
// time; so the push's Content-Type is moved to a header of its own, and the endpoint reads the
// body as raw bytes through its own streaming parser.
void take_push_body_raw(httplib::Request& req);

// --- pure rules ---

// The upload's file name ends with ".zip" in any mix of case.
bool is_zip_name(std::string_view filename);

}  // namespace dara
