/*
 * Checks how the permission manifest and capabilities resolve into CommandAccess, and how
 * authorize decides by command name, page URL, window and webview. access resolves the real
 * manifest once and every test shares the result; allowed parses a page, asks authorize, and on
 * refusal also checks the fixed ACL error text. The tables pin which pages may call the sign-in
 * commands and which the shell commands.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <string>

using tavik::config::capabilities;
using tavik::config::CommandAccess;
using tavik::config::CommandCaller;
using tavik::config::label_matches;
using tavik::config::permission_manifest;
using tavik::url::Url;

namespace {

const CommandAccess& access() {
    // Resolved once on first use; a failure is recorded against whichever test first calls access.
    static const CommandAccess resolved = [] {
        auto result = CommandAccess::resolve(permission_manifest(), capabilities());
        EXPECT_TRUE(result.has_value()) << result.error();
        return *result;
    }();
    return resolved;
}

// Window and webview default to "main", the only window label the grants accept.
bool allowed(const std::string& command, const std::string& page, const std::string& window = "main",
             const std::string& webview = "main") {
    auto url = Url::parse(page);
    EXPECT_TRUE(url.has_value()) << page;
    auto result = access().authorize(command, CommandCaller{window, webview, &*url});
    // Every refusal must carry exactly this message, whatever the reason.
    if (!result) {
        EXPECT_EQ(result.error(), "Command " + command + " not allowed by ACL");
    }
    return result.has_value();
}

// Grouped because each group shares one expected outcome per page in the decision table.
const char* const kSignInCommands[] = {"desktop_sign_in", "desktop_cancel_sign_in"};
const char* const kShellCommands[] = {"desktop_notification", "desktop_window_action"};

}  // namespace

TEST(Permissions, ManifestHoldsEightOwnPermissions) {
    auto manifest = permission_manifest();
    ASSERT_EQ(manifest.size(), 1u);
    const auto& own = manifest[0].permissions;
    ASSERT_EQ(own.size(), 8u);
    // An identifier starting with "allow-" must allow one command and deny none; every other
    // identifier must deny one command and allow none.
    for (const auto& p : own) {
        bool allow = p.identifier.starts_with("allow-");
        EXPECT_EQ(p.commands_allowed.size(), allow ? 1u : 0u) << p.identifier;
        EXPECT_EQ(p.commands_denied.size(), allow ? 0u : 1u) << p.identifier;
    }
    EXPECT_TRUE(manifest[0].sets.empty());
    EXPECT_FALSE(manifest[0].default_set.has_value());
}

TEST(Permissions, ResolvedGrantsAreExactlyTheTable) {
    const auto& grants = access().grants();
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_TRUE(access().denied().empty());
    // Sign-in commands hold one grant each and shell commands two, which is why the two groups
    // reach different sets of pages.
    for (const char* c : kSignInCommands)
        EXPECT_EQ(grants.at(c).size(), 1u) << c;
    for (const char* c : kShellCommands)
        EXPECT_EQ(grants.at(c).size(), 2u) << c;
    for (const auto& [command, list] : grants) {
        for (const auto& grant : list) {
            EXPECT_TRUE(grant.remote.has_value()) << command;  // no grant covers local pages
            EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << command;
            // An empty webview list sets no limit on webview labels, so only the window label is
            // checked.
            EXPECT_TRUE(grant.webviews.empty()) << command;
        }
    }
}

TEST(Permissions, DecidesByCommandPageAndWindow) {
    struct Case {
        const char* page;
        bool sign_in;  // desktop_sign_in, desktop_cancel_sign_in
        bool shell;    // desktop_notification, desktop_window_action
    };
    // Sign-in commands reach only app.tavik.app over https on its default port, 443 written or
    // not; shell commands reach any subdomain of tavik.app however deep, but not tavik.app itself.
    // Plain http, another port, look-alike hosts, the local launch page and about:blank reach
    // neither.
    const Case cases[] = {
        {"https://app.tavik.app/", true, true},
        {"https://app.tavik.app/any/path?q=1#frag", true, true},
        {"https://app.tavik.app:443/x", true, true},
        {"https://acme.tavik.app/", false, true},
        {"https://a.b.tavik.app/deep", false, true},
        {"http://app.tavik.app/", false, false},
        {"https://app.tavik.app:8443/", false, false},
        {"https://tavik.app/", false, false},
        {"https://eviltavik.app/", false, false},
        {"https://app.tavik.app.evil.test/", false, false},
        {"tavik://localhost/launch.html", false, false},
        {"tavik://localhost/launch.html#retry", false, false},
        {"about:blank", false, false},
    };
    for (const auto& c : cases) {
        for (const char* command : kSignInCommands)
            EXPECT_EQ(allowed(command, c.page), c.sign_in) << command << " " << c.page;
        for (const char* command : kShellCommands)
            EXPECT_EQ(allowed(command, c.page), c.shell) << command << " " << c.page;
    }
}

TEST(Permissions, RefusesOtherWindowsUnknownCommandsAndMissingPages) {
    for (const char* command : {"desktop_sign_in", "desktop_notification"}) {
        EXPECT_FALSE(allowed(command, "https://app.tavik.app/", "settings", "settings")) << command;
        // Window labels match case-sensitively, so "Main" is refused just like "settings".
        EXPECT_FALSE(allowed(command, "https://app.tavik.app/", "Main", "Main")) << command;
    }
    // Commands of facilities this program never grants, by the full name the page used.
    for (const char* command :
         {"plugin:event|listen", "plugin:window|close", "plugin:dialog|open", "plugin:notification|notify",
          "plugin:opener|open_url", "plugin:updater|check", "DESKTOP_SIGN_IN", "desktop_sign_in ", ""}) {
        // Names match exactly: a different case, a trailing space or an empty name is refused like
        // an unknown command.
        EXPECT_FALSE(allowed(command, "https://app.tavik.app/")) << command;
    }
    // A call with no page URL is refused with the same message as any other refusal.
    auto refused = access().authorize("desktop_notification", CommandCaller{"main", "main", nullptr});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Command desktop_notification not allowed by ACL");
}

TEST(Permissions, LabelGlobs) {
    // '*' matches any run of characters including none and '?' exactly one, and the pattern must
    // cover the whole label: "main" rejects "mainx", and "*a*x" fails because "main" does not end
    // in x.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "main", true}, {"main", "mainx", false}, {"main", "", false},  {"*", "", true},
        {"m*n", "main", true},  {"m?in", "main", true},   {"*n", "main", true}, {"*a*x", "main", false},
    };
    for (const auto& [pattern, label, expected] : cases) {
        EXPECT_EQ(label_matches(pattern, label), expected) << pattern << " vs " << label;
    }
}

TEST(Permissions, ResolutionFailsOnUnknownPermissionOrBadPattern) {
    auto caps = capabilities();
    // Each resolution starts from a fresh copy of the capabilities, so only one fault is present
    // at a time.
    caps[0].permissions.push_back("allow-everything");
    EXPECT_FALSE(CommandAccess::resolve(permission_manifest(), caps).has_value());
    caps = capabilities();
    caps[0].remote_urls.push_back("https://:id.tavik.app");
    EXPECT_FALSE(CommandAccess::resolve(permission_manifest(), caps).has_value());
}
