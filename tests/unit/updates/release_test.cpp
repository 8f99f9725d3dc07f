/*
 * Checks the release naming rules: which package kinds have a self-replacing target row, and how a
 * version and a row form the release file name. It also checks the feed URL built from the
 * configured website host, which URLs count as the download for a given version and file, and the
 * fixed texts of the update dialogs.
 */
#include "updates/release.h"

#include <gtest/gtest.h>

#include <string>

#include "config/build_values.h"
#include "parsed_url.h"
#include "updates/updates.h"

using tavik::updates::feed_url_text;
using tavik::updates::is_release_download;
using tavik::updates::release_file_name;
using tavik::updates::release_target;

namespace {

// Taken from the build configuration so that every case follows whatever host the build names.
const std::string kHost(tavik::config::build::website_host);
const std::string kFile = "Tavik-1.4.0-linux-x64.AppImage";
const std::string kPath = "/downloads/tavik/1.4.0/" + kFile;

// Each char goes through unsigned char before toupper, since passing a negative value other than
// EOF is undefined.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Kinds are looked up exactly: only appimage, nsis and app have rows, and neither another case nor
// a trailing space matches.
TEST(ReleaseTarget, OnlyKindsThatReplaceThemselvesHaveARow) {
    auto appimage = release_target("appimage");
    ASSERT_TRUE(appimage);
    EXPECT_EQ(appimage->target_word, "linux-x64");
    EXPECT_EQ(appimage->artifact_kind, "AppImage");
    auto nsis = release_target("nsis");
    ASSERT_TRUE(nsis);
    EXPECT_EQ(nsis->target_word, "windows-x64");
    EXPECT_EQ(nsis->artifact_kind, "exe");
    auto app = release_target("app");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->target_word, "macos-universal");
    EXPECT_EQ(app->artifact_kind, "app.tar.gz");
    for (const char* kind : {"", "deb", "rpm", "pacman", "msi", "dmg", "AppImage", "appimage "})
        EXPECT_FALSE(release_target(kind)) << kind;
}

TEST(ReleaseTarget, FileNameAndFeedUrl) {
    // The file name joins the prefix, version, target word and artifact kind, keeping pre-release
    // and build parts as written.
    EXPECT_EQ(release_file_name("1.4.0", *release_target("appimage")), kFile);
    EXPECT_EQ(release_file_name("2.0.0-beta.1+7", *release_target("app")),
              "Tavik-2.0.0-beta.1+7-macos-universal.app.tar.gz");
    auto feed = parsed_url(feed_url_text());
    EXPECT_EQ(feed.href(), "https://" + kHost + "/downloads/tavik/desktop-updater.json");
    EXPECT_EQ(feed.hostname(), kHost);
    // The feed URL carries no explicit port, so the scheme's default applies.
    EXPECT_TRUE(feed.port().empty());
}

TEST(IsReleaseDownload, Cases) {
    const std::string workspace(tavik::config::build::workspace_host);
    // Only https on the default port is accepted, with the host in any case, no user info, and no
    // query or fragment even when empty. The path must equal, byte for byte, the version directory
    // plus the expected file name.
    const std::pair<std::string, bool> cases[] = {
        {"https://" + kHost + kPath, true},
        {"https://" + kHost + ":443" + kPath, true},
        {"https://" + upper(kHost) + kPath, true},
        {"https://" + kHost + ":8443" + kPath, false},
        {"http://" + kHost + kPath, false},
        {"https://user@" + kHost + kPath, false},
        {"https://:secret@" + kHost + kPath, false},
        {"https://" + kHost + kPath + "?", false},
        {"https://" + kHost + kPath + "?x=1", false},
        {"https://" + kHost + kPath + "#", false},
        {"https://" + kHost + kPath + "#top", false},
        {"https://" + kHost + "/downloads/tavik/1.4.0/Tavik-1.4.0-linux-x64.Appimage", false},
        {"https://" + kHost + "/Downloads/tavik/1.4.0/" + kFile, false},
        {"https://" + kHost + kPath + "/", false},
        {"https://" + kHost + "/downloads/tavik/1.3.9/" + kFile, false},
        {"https://" + kHost + "/downloads/tavik/1.4.0/Tavik-1.4.0-windows-x64.exe", false},
        {"https://" + kHost + "/downloads/tavik/1.4.0/Tavik-1.4.0-linux-x64.AppImage.zsync", false},
        {"https://" + kHost + "/downloads/tavik/1.4.0/../1.4.0/" + kFile,
         true},  // the parser resolves dot segments
        {"https://" + kHost + "/downloads/tavik/1.4.0/%54avik-1.4.0-linux-x64.AppImage", false},
        {"https://" + kHost + "//downloads/tavik/1.4.0/" + kFile, false},
        {"https://www." + kHost + kPath, false},
        {"https://" + workspace + kPath, false},
        {"https://" + kHost + "." + kPath, false},
        {"https://127.0.0.1" + kPath, false},
        {"https://" + kHost + ".evil.test" + kPath, false},
    };
    // Percent-encoded letters are not decoded before comparing, and a doubled slash is refused.
    // The host must be exactly the website host, not a subdomain, a trailing-dot form, the
    // workspace host or an IP literal.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_release_download(parsed_url(text), "1.4.0", kFile), expected) << text;
}

// Both the directory and the file name must carry the exact version text, so dropping the build
// part from either side fails.
TEST(IsReleaseDownload, PreReleaseAndBuildInTheSameCanonicalText) {
    const std::string version = "2.0.0-beta.1+7";
    const std::string file = release_file_name(version, *release_target("appimage"));
    const std::string url = "https://" + kHost + "/downloads/tavik/" + version + "/" + file;
    EXPECT_TRUE(is_release_download(parsed_url(url), version, file));
    EXPECT_FALSE(is_release_download(parsed_url(url), "2.0.0-beta.1", file));
    EXPECT_FALSE(is_release_download(parsed_url("https://" + kHost + "/downloads/tavik/2.0.0-beta.1/" + file),
                                     version, file));
}

TEST(UpdateDialogs, Texts) {
    EXPECT_EQ(tavik::updates::update_dialog_title, "Tavik update");
    // The prompt embeds the version text as given, build part included.
    EXPECT_EQ(tavik::updates::update_prompt_message("1.4.0"),
              "Tavik 1.4.0 is available. Save your work before installing the update.");
    EXPECT_EQ(tavik::updates::update_prompt_message("2.0.0-beta.1+7"),
              "Tavik 2.0.0-beta.1+7 is available. Save your work before installing the update.");
    // U+2019 in "Couldn’t": 62 characters, 64 bytes.
    const std::string_view failure = tavik::updates::install_failure_message;
    EXPECT_EQ(failure, "Couldn\xE2\x80\x99t install the Tavik update. Restart Tavik to try again.");
    // U+2019 takes three bytes in UTF-8 (E2 80 99), so 62 characters take 62 + 2 = 64 bytes.
    EXPECT_EQ(failure.size(), 64u);
    // The failure keeps its title and message; a moved AppImage adds why under them.
    for (const bool moved : {false, true}) {
        // Title, message and kind stay the same either way; only detail changes, and it is empty
        // unless moved is true.
        const auto dialog = tavik::updates::install_failure_dialog(moved);
        EXPECT_EQ(dialog.title, "Tavik update");
        EXPECT_EQ(dialog.message, failure);
        EXPECT_EQ(dialog.kind, tavik::updates::MessageKind::error);
        EXPECT_EQ(dialog.detail,
                  moved ? "Tavik\xE2\x80\x99s AppImage was moved or replaced since Tavik started. "
                          "The file now in its place was left as it is."
                        : "");
    }
}
