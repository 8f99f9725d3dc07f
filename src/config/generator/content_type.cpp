/*
 * Maps a launch page file's extension to the content type it is served with, and fails for any
 * extension not in the table.
 */
#include "config/generator/content_type.h"

#include <array>
#include <utility>

namespace tavik::config::generator {

std::expected<std::string_view, std::string> content_type_for(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
        {".html", "text/html"},
        {".js", kScriptContentType},
        {".css", "text/css"},
        {".png", "image/png"},
    }};
    // The comparison is exact and case-sensitive on the last extension: "app.min.js" matches
    // ".js", but "logo.PNG" fails.
    const std::string extension = file.extension().string();
    for (const auto& [known_extension, content_type] : kTypes) {
        if (extension == known_extension) return content_type;
    }
    return std::unexpected("no content type for the extension of " + file.string());
}

}  // namespace tavik::config::generator
