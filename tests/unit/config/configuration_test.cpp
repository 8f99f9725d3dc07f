/*
 * Checks the values that build_configuration and build_package_info produce from the build, the
 * layout of the embedded update key, and SemanticVersion parsing and ordering. Each test builds
 * its own configuration and asserts fixed expected values, so any change to the build values must
 * be matched here. The key test decodes the key text with a local base64 decoder and checks the
 * layout of the file it holds rather than its value.
 */
#include "config/configuration.h"

#include <gtest/gtest.h>

#include <string>

#include "config/build_values.h"

using tavik::config::build_configuration;
using tavik::config::build_package_info;
using tavik::config::SemanticVersion;

namespace {

// Standard base64 decoding, enough to look inside the key.
std::string base64_decode(std::string_view text) {
    // Bits collect in buffer six per character, and whenever eight or more are waiting the top
    // eight come out as one byte, so four characters give 24 bits and three bytes.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Padding ends the input, so anything after the first '=' is ignored.
        if (c == '=') break;
        auto value = alphabet.find(c);
        // Any character outside the alphabet, a line feed included, makes the whole result empty,
        // which is why callers strip the key line's final line feed first.
        if (value == std::string::npos) return {};
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        // Trace: after two characters 12 bits wait, one byte leaves and 4 bits stay; the third
        // character brings 10, a byte leaves and 2 stay; the fourth brings 8 and the last byte
        // leaves with none left over.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace

TEST(Configuration, IdentityAndPackage) {
    auto config = build_configuration();
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->identity.product_name, "Tavik");
    EXPECT_EQ(config->identity.version.to_string(), "0.1.2");
    EXPECT_EQ(config->identity.application_id, "app.tavik.desktop");
    auto package = build_package_info();
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->name, "Tavik");
    EXPECT_EQ(package->package_name, "tavik-desktop");
    // The package version must equal the identity version as a value, not merely print the same.
    EXPECT_EQ(package->version, config->identity.version);
}

TEST(Configuration, OneMainWindowOnTheWorkspaceRoot) {
    auto config = build_configuration();
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->windows.size(), 1u);
    // Lookup by label is exact and case-sensitive, so "Main" does not find "main".
    EXPECT_EQ(config->window("settings"), nullptr);
    EXPECT_EQ(config->window("Main"), nullptr);
    const auto* main = config->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->url.href(), "https://app.tavik.app/");
    EXPECT_FALSE(main->create);
    EXPECT_EQ(main->title, "Tavik");
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 840);
    EXPECT_EQ(main->min_width, 720);
    EXPECT_EQ(main->min_height, 460);
    EXPECT_FALSE(main->max_width.has_value());
    EXPECT_TRUE(main->decorations);
    EXPECT_FALSE(main->zoom_hotkeys_enabled);
    EXPECT_FALSE(main->incognito);
    EXPECT_TRUE(main->drag_drop_enabled);
    EXPECT_EQ(main->background_color.red, 0x15);
    EXPECT_EQ(main->background_color.green, 0x18);
    EXPECT_EQ(main->background_color.blue, 0x1f);
    EXPECT_EQ(main->background_color.alpha, 0xff);
}

TEST(Configuration, SecurityAndUpdater) {
    auto config = build_configuration();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->security.capabilities, (std::vector<std::string>{"hosted-desktop", "desktop-sign-in"}));
    EXPECT_FALSE(config->security.csp.has_value());
    EXPECT_FALSE(config->security.with_global_shell_api);
    ASSERT_EQ(config->updater.endpoints.size(), 1u);
    EXPECT_EQ(config->updater.endpoints[0].href(), "https://tavik.app/downloads/tavik/desktop-updater.json");
    EXPECT_TRUE(config->updater.require_signed_version);
    EXPECT_EQ(config->packaging.icons,
              (std::vector<std::string>{"icons/icon.png", "icons/icon.ico", "icons/icon.icns"}));
}

TEST(Configuration, UpdateKeyIsAMinisignEd25519PublicKeyFile) {
    std::string_view key = tavik::config::build::update_public_key;
    EXPECT_EQ(key.size(), 152u);
    std::string file = base64_decode(key);
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string comment = file.substr(0, newline);
    std::string key_line = file.substr(newline + 1);
    ASSERT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    // The key id is taken as the text after the comment's last space.
    std::string key_id_hex = comment.substr(comment.rfind(' ') + 1);
    EXPECT_EQ(key_id_hex.size(), 16u);
    // The 56 base64 characters decode to 56 × 6 / 8 = 42 raw bytes, the size checked below.
    ASSERT_EQ(key_line.size(), 57u);  // 56 base64 characters and the final line feed
    EXPECT_EQ(key_line.back(), '\n');
    // The line feed is cut off because base64_decode returns nothing at all for a character
    // outside its alphabet.
    std::string raw = base64_decode(key_line.substr(0, 56));
    ASSERT_EQ(raw.size(), 42u);
    EXPECT_EQ(raw.substr(0, 2), "Ed");
    // The comment names the key id that the key line carries (little-endian there).
    std::string id_from_line;
    // Bytes 2 through 9 hold the key id low byte first, so reading from 9 down to 2 puts the most
    // significant byte first; each byte gives two upper-case hex digits, e.g. 0xAB becomes "AB",
    // for 16 digits in all.
    for (int i = 9; i >= 2; --i) {
        static const char hex[] = "0123456789ABCDEF";
        auto b = static_cast<unsigned char>(raw[i]);
        id_from_line += {hex[b >> 4], hex[b & 15]};
    }
    EXPECT_EQ(id_from_line, key_id_hex);
}

TEST(SemanticVersion, ParsesAndOrders) {
    // Rejected forms: too few or too many numeric parts, a leading zero in a numeric part or
    // numeric pre-release identifier, an empty pre-release or build part, non-numeric core parts
    // and an empty identifier between dots.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1.2.3-a..b"}) {
        EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
    }
    // Ascending precedence, each strictly above the one before.
    const char* ordered[] = {
        "0.1.2",      "0.1.10",       "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0"};
    // Only neighbours are compared; numeric parts compare as numbers (0.1.2 below 0.1.10, beta.2
    // below beta.11), a pre-release sits below its release, and a longer identifier list ranks
    // above its own prefix.
    for (std::size_t i = 1; i < std::size(ordered); ++i) {
        auto lower = SemanticVersion::parse(ordered[i - 1]);
        auto higher = SemanticVersion::parse(ordered[i]);
        ASSERT_TRUE(lower && higher) << ordered[i];
        EXPECT_LT(*lower, *higher) << ordered[i - 1] << " < " << ordered[i];
    }
    auto with_build = SemanticVersion::parse("1.0.0+build.5");
    ASSERT_TRUE(with_build.has_value());
    // Build metadata is ignored by equality but kept by to_string.
    EXPECT_EQ(*with_build, *SemanticVersion::parse("1.0.0"));
    EXPECT_EQ(with_build->to_string(), "1.0.0+build.5");
}
