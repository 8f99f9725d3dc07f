#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::config::generator {

inline constexpr std::string_view kScriptContentType = "text/javascript";

// The content type a launch page file is served with, by its extension. An
// unknown extension is an error, so that no file is served with a guessed type.
std::expected<std::string_view, std::string> content_type_for(const std::filesystem::path& file);

}  // namespace tavik::config::generator
