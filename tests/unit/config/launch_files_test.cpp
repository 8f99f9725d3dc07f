/*
 * Inspects the launch files as served from the embedded assets: the HTML page must carry a fixed
 * Content-Security-Policy and no inline code, and the logo must be a 512-pixel, 8-bit RGBA,
 * non-interlaced PNG. served_text returns an empty string for a missing asset, so each check then
 * fails instead of crashing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "config/embedded_assets.h"

namespace tavik::config {
namespace {

std::string served_text(std::string_view path) {
    const auto asset = find_asset(path);
    if (!asset) return {};
    return {asset->bytes.begin(), asset->bytes.end()};
}

TEST(LaunchFiles, DocumentCarriesTheContentSecurityPolicy) {
    const std::string html = served_text("/launch.html");
    // The policy is matched as exact text, so any change in directive order or spacing fails this
    // test.
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                        "style-src 'self'; img-src 'self'; script-src 'self'; base-uri 'none'\">"),
              std::string::npos);
}

// The policy forbids inline code, so any of it would silently not run.
TEST(LaunchFiles, DocumentHasNoInlineScriptStyleOrEventHandlers) {
    const std::string html = served_text("/launch.html");
    ASSERT_FALSE(html.empty());

    // Group 1 holds a tag's attributes and group 2 its body; the lazy body match ends each script
    // at its first closing tag, and icase catches upper-case tags too.
    const std::regex script_tag(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
    int scripts = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), script_tag), end; it != end; ++it, ++scripts) {
        EXPECT_TRUE(std::regex_search((*it)[1].str(), std::regex(R"(\bsrc=)"))) << it->str();
        EXPECT_TRUE((*it)[2].str().find_first_not_of(" \t\r\n") == std::string::npos) << it->str();
    }
    // Exactly one script element is allowed, and it must load from src with only whitespace
    // inside.
    EXPECT_EQ(scripts, 1);

    EXPECT_FALSE(std::regex_search(html, std::regex(R"(<style\b)", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\sstyle\s*=)", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(javascript:)", std::regex::icase)));
}

// 8-bit RGBA and not interlaced (PNG IHDR: bit depth, colour type 6, interlace 0).
TEST(LaunchFiles, LogoIsA512Pixel8BitRgbaNonInterlacedPng) {
    const std::string png = served_text("/tavik.png");
    // 33 bytes is the 8-byte signature plus the whole IHDR chunk: 4 bytes of length, 4 of type, 13
    // of data and 4 of CRC.
    ASSERT_GE(png.size(), 33u);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    // Casting through unsigned char keeps a byte such as 0x89 from sign-extending into a huge
    // value when shifted.
    const auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(png[i]); };
    const auto big_endian = [&](std::size_t i) {
        return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
    };
    EXPECT_EQ(big_endian(16), 512u);  // width
    EXPECT_EQ(big_endian(20), 512u);  // height
    EXPECT_EQ(byte(24), 8u);          // bit depth
    EXPECT_EQ(byte(25), 6u);          // colour type: RGBA
    EXPECT_EQ(byte(28), 0u);          // no interlacing
}

}  // namespace
}  // namespace tavik::config
