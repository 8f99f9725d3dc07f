/*
 * Checks the embedded asset table against the launch files in the source tree: find_asset must
 * return each file's bytes and content type exactly, refuse every other path, and treat an entry
 * whose Brotli stream fails to decompress as missing. decompress_brotli is tested alone for
 * rejecting streams that do not yield exactly the recorded size. Broken tables are built locally
 * from the real /launch.js entry, so a failure can be tied to the stream alone.
 */
#include "config/embedded_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/brotli_stream.h"
#include "config/stored_asset.h"
#include "launch_file.h"

namespace tavik::config {
namespace {

using test_files::read_launch_file;

struct LaunchFile {
    std::string_view path;
    std::string_view file_name;
    std::string_view content_type;
};

// Each path is the file name with a leading slash; the asset table must hold these four and no
// others.
constexpr LaunchFile kLaunchFiles[] = {
    {"/launch.html", "launch.html", "text/html"},
    {"/launch.js", "launch.js", "text/javascript"},
    {"/launch.css", "launch.css", "text/css"},
    {"/tavik.png", "tavik.png", "image/png"},
};

TEST(EmbeddedAssets, ServesEachLaunchFileWithItsContentTypeAndExactBytes) {
    for (const LaunchFile& file : kLaunchFiles) {
        SCOPED_TRACE(file.path);
        const std::vector<std::uint8_t> original = read_launch_file(file.file_name);
        ASSERT_FALSE(original.empty());

        const auto asset = find_asset(file.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->content_type, file.content_type);
        EXPECT_EQ(asset->bytes.size(), original.size());
        // Size is checked on its own first so a length mismatch is reported apart from a content
        // mismatch.
        EXPECT_TRUE(asset->bytes == original);
    }
}

TEST(EmbeddedAssets, TableHoldsExactlyTheLaunchFilesAsBrotliStreamsWithA22BitWindow) {
    std::vector<std::string_view> paths;
    for (const StoredAsset& stored : stored_assets()) {
        SCOPED_TRACE(stored.path);
        paths.push_back(stored.path);
        ASSERT_FALSE(stored.brotli_stream.empty());
        // RFC 7932 9.1: the first bit set and the next three holding 22 - 17 = 5.
        EXPECT_EQ(stored.brotli_stream[0] & 0x0F, 0x0B);
    }
    // Sorted because nothing fixes the order of stored_assets; the expected list is written in
    // sorted order.
    std::ranges::sort(paths);
    EXPECT_EQ(paths,
              (std::vector<std::string_view>{"/launch.css", "/launch.html", "/launch.js", "/tavik.png"}));
}

TEST(EmbeddedAssets, OtherPathsAreMissing) {
    // Matching is exact: no case folding, no trailing slash, no fragment stripping and no missing
    // leading slash are accepted.
    for (const std::string_view path : {"", "/", "launch.html", "/launch.html/", "/launch.html#retry",
                                        "/LAUNCH.HTML", "/launch", "/icon.png"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(find_asset(path).has_value());
    }
}

// A first byte announcing a reserved window size (RFC 7932 9.1): no decoder accepts it.
constexpr std::uint8_t kInvalidHeader[] = {0x11, 0x00, 0x00, 0x00};

// Throws instead of using ASSERT because gtest fatal assertions only work in functions returning
// void, and this one returns a reference.
const StoredAsset& stored_script() {
    const auto entry = std::ranges::find(stored_assets(), "/launch.js", &StoredAsset::path);
    if (entry == stored_assets().end()) throw std::runtime_error("no /launch.js in the asset table");
    return *entry;
}

TEST(EmbeddedAssets, EntryWhoseStreamDoesNotDecompressIsMissing) {
    const StoredAsset& script = stored_script();
    // Fields are path, content type, stream and recorded size; the truncated entry keeps the real
    // recorded size so only its cut stream can make it fail.
    const StoredAsset table[] = {
        {"/broken.js", "text/javascript", kInvalidHeader, 4},
        {"/truncated.js", "text/javascript", script.brotli_stream.first(script.brotli_stream.size() / 2),
         script.original_size},
        {"/launch.js", "text/javascript", script.brotli_stream, script.original_size},
    };
    EXPECT_FALSE(find_asset(table, "/broken.js").has_value());
    EXPECT_FALSE(find_asset(table, "/truncated.js").has_value());
    // The same lookup succeeds on an intact entry, so the two above fail for their streams.
    EXPECT_TRUE(find_asset(table, "/launch.js").has_value());
}

TEST(BrotliStream, RejectsStreamsThatDoNotYieldExactlyTheRecordedSize) {
    const StoredAsset& script = stored_script();
    const std::span<const std::uint8_t> stream = script.brotli_stream;
    const std::size_t size = script.original_size;

    struct Case {
        std::string_view name;
        std::span<const std::uint8_t> stream;
        std::size_t original_size;
    };
    // The last two reuse the intact stream but misstate its size by one in each direction, so the
    // size check must reject both more and fewer bytes than recorded.
    const Case cases[] = {
        {"empty stream", {}, size},
        {"reserved window size", kInvalidHeader, size},
        {"truncated", stream.first(stream.size() - 1), size},
        {"longer than recorded", stream, size - 1},
        {"shorter than recorded", stream, size + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = decompress_brotli(c.stream, c.original_size);
        // Every failure must also carry a non-empty error message.
        ASSERT_FALSE(bytes.has_value());
        EXPECT_FALSE(bytes.error().empty());
    }
    // The untouched stream with its true size decompresses, so each failure above comes from the
    // one altered input.
    EXPECT_TRUE(decompress_brotli(stream, size).has_value());
}

}  // namespace
}  // namespace tavik::config
