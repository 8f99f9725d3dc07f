/*
 * Looks up compiled-in launch page files by exact path and decompresses the matching Brotli stream
 * on every call, so each hit returns a newly decoded byte vector.
 */
#include "config/embedded_assets.h"

#include <algorithm>

#include "config/brotli_stream.h"

namespace tavik::config {

std::optional<Asset> find_asset(std::string_view path) {
    return find_asset(stored_assets(), path);
}

std::optional<Asset> find_asset(std::span<const StoredAsset> table, std::string_view path) {
    const auto entry = std::ranges::find(table, path, &StoredAsset::path);
    if (entry == table.end()) return std::nullopt;
    auto bytes = decompress_brotli(entry->brotli_stream, entry->original_size);
    if (!bytes) return std::nullopt;
    return Asset{entry->content_type, std::move(*bytes)};
}

}  // namespace tavik::config
