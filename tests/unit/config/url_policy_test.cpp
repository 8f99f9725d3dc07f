/*
 * Table-driven checks of three predicates: whether a parsed URL is the production origin, whether
 * a bare host name is a managed workspace subdomain, and whether a URL is a workspace sign-in
 * handoff. Each case prints its input on failure, so a broken row can be found.
 */
#include "config/url_policy.h"

#include <gtest/gtest.h>

#include "parsed_url.h"

#include <string>

using tavik::config::is_managed_workspace_host;
using tavik::config::is_production_url;
using tavik::config::is_workspace_handoff;
using tavik::url::Url;

namespace {

// A token of the only accepted length; the handoff cases show that 42 and 44 characters both fail.
const std::string kToken(43, 'A');

}  // namespace

TEST(UrlPolicy, ProductionUrl) {
    // Host matching ignores case, and path, query and fragment do not matter. Only the https
    // scheme passes, with no port or the default port 443.
    const std::pair<const char*, bool> cases[] = {
        {"https://app.tavik.app/", true},
        {"https://app.tavik.app:443/", true},  // the default port is no port
        {"https://APP.Tavik.App/x?y#z", true},
        {"https://user:pw@app.tavik.app/", true},  // callers refuse credentials themselves
        {"https://app.tavik.app:8443/", false},
        {"http://app.tavik.app/", false},
        {"https://app.tavik.app./", false},  // a trailing dot stays part of the host
        {"https://tavik.app/", false},
        {"https://acme.tavik.app/", false},
        {"https://app.tavik.app.evil.test/", false},
        {"wss://app.tavik.app/", false},
        {"tavik://localhost/launch.html", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_production_url(parsed_url(text)), expected) << text;
}

TEST(UrlPolicy, ManagedWorkspaceHost) {
    // A managed host is a single label of 1 to 63 letters, digits or inner hyphens, directly under
    // the parent domain. It fails at 64 characters, and also with a leading or trailing hyphen, an
    // underscore, a second label, the xn-- form, a trailing dot or any listed reserved label.
    const std::pair<std::string, bool> cases[] = {
        {"acme.tavik.app", true},
        {"a.tavik.app", true},
        {std::string(63, 'a') + ".tavik.app", true},
        {std::string(64, 'a') + ".tavik.app", false},
        {"wwww.tavik.app", true},  // reserved labels compare exactly
        {"apps.tavik.app", true},
        {"team-7.tavik.app", true},
        {"-acme.tavik.app", false},
        {"acme-.tavik.app", false},
        {"xn--bcher-kva.tavik.app", false},
        {"a.b.tavik.app", false},
        {"www.tavik.app", false},
        {"app.tavik.app", false},
        {"tavik.tavik.app", false},
        {"mta-sts.tavik.app", false},
        {"autodiscover.tavik.app", false},
        {"autoconfig.tavik.app", false},
        {"livekit.tavik.app", false},
        {"tavik.app", false},
        {".tavik.app", false},
        {"acme.tavik.app.", false},
        {"acme_x.tavik.app", false},
        {"acmetavik.app", false},
        {"acme.tavik.app.evil.test", false},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(is_managed_workspace_host(host), expected) << host;
}

TEST(UrlPolicy, WorkspaceHandoff) {
    const std::string base = "https://acme.tavik.app/auth/land";
    // A handoff needs the exact, case-sensitive path and key. The query's only non-empty segment
    // must be t, with a 43-character value of letters, digits, hyphen or underscore. Any fragment,
    // extra key, '=' or decoded space inside the value refuses it.
    const std::pair<std::string, bool> cases[] = {
        {base + "?t=" + kToken, true},
        {base + "?t=" + kToken + "&", true},  // the empty segment is skipped
        {base + "?&t=" + kToken, true},
        {base + "?t=" + std::string(41, 'a') + "-_", true},
        {base + "?t=" + kToken + "&x=1", false},
        {base + "?t=" + kToken + "#", false},  // even an empty fragment fails
        {base + "?t=" + kToken + "#x", false},
        {base + "?t=" + std::string(42, 'A'), false},
        {base + "?t=" + std::string(44, 'A'), false},
        {base + "?t=" + std::string(21, 'A') + "=" + std::string(21, 'A'), false},
        {base + "?t=" + std::string(42, 'A') + "+", false},  // '+' decodes to a space
        {base + "?T=" + kToken, false},
        {base + "/?t=" + kToken, false},
        {base, false},
        {"https://acme.tavik.app/auth/LAND?t=" + kToken, false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_workspace_handoff(parsed_url(text)), expected) << text;
}
