// POST /api/dara: takes one uploaded map archive and installs it on the headset.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace dara {

void dara_endpoint(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content);

// Runs before routing. The HTTP library would parse a multipart body itself, a byte at a
// time; so the push's Content-Type is moved to a header of its own, and the endpoint reads the
// body as raw bytes through its own streaming parser.
void take_push_body_raw(httplib::Request& req);

// --- pure rules ---

// The upload's file name ends with ".zip" in any mix of case.
bool is_zip_name(std::string_view filename);

// The `error` text of a failed copy: the tool's standard error as written; when that is empty,
// the "adb: error:" lines of its standard output (where the real tool reports); else a
// fixed text.
std::string push_error_text(std::string_view err, std::string_view out);

}  // namespace dara
