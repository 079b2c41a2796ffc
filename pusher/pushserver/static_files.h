// Which file of the page's folder a request path names: pure rules apart from looking at the
// folder itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dara {

// The regular file under `root` that `relative` (the decoded request path after "/static/")
// names; nothing, to be answered 404, for a NUL, an empty, "." or ".." step, a folder, a
// missing file, or a path that a link leads out of `root`.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& root,
                                                 std::string_view relative);

// The content type of a file of the page, from its extension (any case).
std::string_view content_type_for(std::string_view file_name);

}  // namespace dara
