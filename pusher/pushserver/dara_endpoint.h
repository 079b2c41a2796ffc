// POST /api/dara: takes one uploaded map archive and installs it on the headset.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace dara {

void dara_endpoint(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& content);

// --- pure rules ---

// The upload's file name ends with ".zip" in any mix of case.
bool is_zip_name(std::string_view filename);

// The `error` text of a failed copy: the tool's standard error as written; when that is empty,
// the "adb: error:" lines of its standard output (where the real tool reports); else a
// fixed text.
std::string push_error_text(std::string_view err, std::string_view out);

}  // namespace dara
