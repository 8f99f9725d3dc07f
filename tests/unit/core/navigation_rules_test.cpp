/*
 * Tests the main web view's navigation rule, the handling of links that ask for a new window, and
 * the check on the configured hosted URL. NavigationRule keeps the last managed host that passed a
 * handoff, and copies share it, so the order of allows calls within a test matters.
 * handle_new_window returns nothing, so the opener's record of URLs is the only outcome to check.
 */
#include "core/navigation_rules.h"

#include <gtest/gtest.h>

#include "parsed_url.h"

#include <string>
#include <vector>

#include "core/setup.h"
#include "launch/launch_page.h"

using tavik::core::handle_new_window;
using tavik::core::NavigationRule;
using tavik::core::validate_hosted_url;
using tavik::url::Url;

namespace {

const std::string kToken(43, 'x');

// Builds a handoff URL for a host. The host may carry a port, which the rule then refuses.
std::string handoff(const std::string& host) {
    return "https://" + host + "/auth/land?t=" + kToken;
}

class RecordingOpener : public tavik::shell::Opener {
public:
    std::expected<void, std::string> open_url(std::string_view url) override {
        opened.emplace_back(url);
        return std::unexpected(std::string("no browser here"));  // failures are ignored
    }
    std::vector<std::string> opened;
};

}  // namespace

TEST(NavigationRule, AllowsOnlyTheWorkspaceAndTheLaunchPage) {
    NavigationRule rule(tavik::launch::page_url());
    // Only the launch page itself (bare or with the retry fragment) and the production origin on
    // any path pass. Credentials, another scheme or port, other hosts and non-network schemes are
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"tavik://localhost/launch.html", true},
        {"tavik://localhost/launch.html#retry", true},
        {"tavik://localhost/launch.html#other", false},
        {"tavik://localhost/launch.css", false},
        {"https://app.tavik.app/", true},
        {"https://app.tavik.app/channels/42?x=1#m", true},
        {"https://app.tavik.app:443/", true},
        {"https://elsewhere.test/", false},
        {"http://app.tavik.app/", false},
        {"https://app.tavik.app:8443/", false},
        {"https://user@app.tavik.app/", false},
        {"https://:pw@app.tavik.app/", false},
        {"https://tavik.app/", false},
        {"https://www.tavik.app/", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"https://acme.tavik.app/", false},  // a managed host needs its handoff first
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(rule.allows(parsed_url(text)), expected) << text;
}

TEST(NavigationRule, ManagedHostsOpenThroughTheirHandoff) {
    NavigationRule rule(tavik::launch::page_url());
    EXPECT_FALSE(rule.allows(parsed_url("https://acme.tavik.app/home")));
    EXPECT_FALSE(rule.allows(parsed_url("https://acme.tavik.app/auth/land?t=short")));
    EXPECT_FALSE(rule.allows(parsed_url(handoff("www.tavik.app"))));        // reserved label
    EXPECT_FALSE(rule.allows(parsed_url(handoff("acme.tavik.app:8443"))));  // own port
    // A valid handoff admits its host, after which plain pages there pass, but only over https.
    EXPECT_TRUE(rule.allows(parsed_url(handoff("acme.tavik.app"))));
    EXPECT_TRUE(rule.allows(parsed_url("https://acme.tavik.app/home?x#y")));
    EXPECT_FALSE(rule.allows(parsed_url("http://acme.tavik.app/home")));
    EXPECT_FALSE(rule.allows(parsed_url("https://beta.tavik.app/home")));

    // A handoff to a second host replaces the first, so the first host must hand off again before
    // its pages pass.
    EXPECT_TRUE(rule.allows(parsed_url(handoff("beta.tavik.app"))));
    EXPECT_TRUE(rule.allows(parsed_url("https://beta.tavik.app/home")));
    EXPECT_FALSE(
        rule.allows(parsed_url("https://acme.tavik.app/home")));  // only the last handoff host is held
    EXPECT_TRUE(rule.allows(parsed_url(handoff("acme.tavik.app"))));

    NavigationRule copy = rule;  // copies share the handoff host, as the web view's handler does
    EXPECT_TRUE(copy.allows(parsed_url("https://acme.tavik.app/again")));
}

TEST(NewWindowRule, OnlyHttpsLinksWithoutCredentialsReachTheBrowser) {
    RecordingOpener opener;
    // Any https URL without credentials goes to the opener, whatever its host or port, including
    // the production and managed hosts. Plain http, credentials, mailto and the custom scheme do
    // not.
    for (const char* text :
         {"https://elsewhere.test/a?b#c", "https://app.tavik.app:8443/", "http://elsewhere.test/",
          "https://user:pw@elsewhere.test/", "mailto:someone@example.com", "tavik://localhost/launch.html",
          "https://acme.tavik.app/"}) {
        handle_new_window(parsed_url(text), opener);
    }
    EXPECT_EQ(opener.opened,
              (std::vector<std::string>{"https://elsewhere.test/a?b#c", "https://app.tavik.app:8443/",
                                        "https://acme.tavik.app/"}));
}

TEST(Setup, ValidatesTheConfiguredUrl) {
    // Only the root of the production origin is accepted, written with or without the slash or the
    // default port. The launch page gets its own error, distinct from every other refusal.
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.tavik.app/", nullptr},
        {"https://app.tavik.app", nullptr},  // parses to the path "/"
        {"https://app.tavik.app:443/", nullptr},
        {"https://app.tavik.app/other", "Unsupported Tavik URL"},
        {"https://app.tavik.app/?q", "Unsupported Tavik URL"},
        {"https://app.tavik.app/#f", "Unsupported Tavik URL"},
        {"https://u@app.tavik.app/", "Unsupported Tavik URL"},
        {"https://:p@app.tavik.app/", "Unsupported Tavik URL"},
        {"http://app.tavik.app/", "Unsupported Tavik URL"},
        {"https://acme.tavik.app/", "Unsupported Tavik URL"},
        {"tavik://localhost/launch.html", "Tavik requires a hosted URL"},
    };
    for (const auto& [text, error] : cases) {
        auto result = validate_hosted_url(parsed_url(text));
        if (error == nullptr) {
            EXPECT_TRUE(result.has_value()) << text;
        } else {
            ASSERT_FALSE(result.has_value()) << text;
            EXPECT_EQ(result.error(), error) << text;
        }
    }
}
