/*
 * Checks the pure pieces of a browser sign-in request: which strings count as secrets, which
 * calling window may start one, the loopback redirect URI built from a port, and the authorization
 * URL that joins them. Each test feeds fixed inputs and compares exact results, so the expected
 * strings also pin down byte-level formatting and query order.
 */
#include "desktop_sign_in/sign_in_request.h"

#include <gtest/gtest.h>

#include "config/build_values.h"
#include "url/form_urlencoded.h"

using tavik::desktop_sign_in::authorization_url;
using tavik::desktop_sign_in::is_secret;
using tavik::desktop_sign_in::is_sign_in_caller;
using tavik::desktop_sign_in::redirect_uri;
using tavik::url::Url;

namespace {

// Both values are 43 characters from the base64url alphabet, so they pass is_secret and can serve
// as a valid challenge and state.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string kState = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij_-01234";

// Builds an https URL on the build's workspace host; rest defaults to "/", so workspace() is the
// bare root.
std::string workspace(std::string_view rest = "/") {
    return "https://" + std::string(tavik::config::build::workspace_host) + std::string(rest);
}

}  // namespace

TEST(SignInRequest, IsSecretAcceptsOnly43BytesOfTheBase64UrlAlphabet) {
    // The boundaries are length 42 and 44, padding '=', '+', '/', a space and an embedded NUL. The
    // two UTF-8 cases show the count is in bytes: 41 letters plus a two-byte character is 43 bytes
    // yet fails on the alphabet, and 42 letters plus it is 44 bytes.
    const std::pair<std::string, bool> cases[] = {
        {kChallenge, true},
        {std::string(43, '-'), true},
        {std::string(21, '-') + std::string(22, '_'), true},
        {std::string(42, 'a'), false},
        {std::string(44, 'a'), false},
        {"", false},
        {std::string(42, 'a') + "=", false},
        {std::string(42, 'a') + "+", false},
        {std::string(42, 'a') + "/", false},
        {std::string(42, 'a') + " ", false},
        {"a" + std::string(1, '\0') + std::string(41, 'a'), false},
        {std::string(41, 'a') + "\xC3\xA9", false},  // 43 bytes, one two-byte character
        {std::string(42, 'a') + "\xC3\xA9", false},  // 43 characters, 44 bytes
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_secret(text), expected) << '"' << text << '"';
}

TEST(SignInRequest, CallerMustBeTheMainWindowOnTheProductionWorkspace) {
    // Only the exact label "main" with an https URL on the workspace host and default port passes;
    // case, a trailing space, the http scheme, an explicit port 8443, the launch page and another
    // subdomain of the product domain are all refused. Path, query and fragment do not matter, as
    // the first case shows.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {workspace("/chat?x=1#y"), "main", true},
        {workspace(), "other", false},
        {workspace(), "Main", false},
        {workspace(), "main ", false},
        {"tavik://localhost/launch.html", "main", false},
        {"tavik://localhost/launch.html#retry", "main", false},
        {"http://" + std::string(tavik::config::build::workspace_host) + "/", "main", false},
        {"https://" + std::string(tavik::config::build::workspace_host) + ":8443/", "main", false},
        // Managed workspace hosts may use the desktop controls, but not sign in.
        {"https://acme." + std::string(tavik::config::build::product_domain) + "/", "main", false},
    };
    for (const auto& [url, label, expected] : cases)
        EXPECT_EQ(is_sign_in_caller(label, Url::parse(url)), expected) << url << " in " << label;
    // A window whose URL cannot be read arrives as an unexpected value and is refused.
    EXPECT_FALSE(is_sign_in_caller("main", std::unexpected(std::string("the web view has no URL"))));
}

TEST(SignInRequest, RedirectUriIsTheLoopbackCallbackOnTheGivenPort) {
    // 1 and 65535 are the smallest and largest nonzero ports, so both ends show the decimal port
    // written without padding.
    for (std::uint16_t port : {1, 41234, 65535}) {
        auto redirect = redirect_uri(port);
        ASSERT_TRUE(redirect.has_value()) << port;
        EXPECT_EQ(redirect->href(), "http://127.0.0.1:" + std::to_string(port) + "/tavik/desktop/callback");
    }
}

TEST(SignInRequest, AuthorizationUrlCarriesExactlyThreePairsInOrder) {
    auto redirect = redirect_uri(41234);
    ASSERT_TRUE(redirect.has_value());
    auto url = authorization_url(*redirect, kChallenge, kState);
    ASSERT_TRUE(url.has_value()) << url.error();
    // redirect_uri is percent-encoded in full, including ':' and '/', while challenge and state
    // appear unescaped because they are base64url.
    EXPECT_EQ(url->href(), workspace("/auth/desktop/authorize") +
                               "?redirect_uri=http%3A%2F%2F127.0.0.1%3A41234%2Ftavik%2Fdesktop%2Fcallback"
                               "&code_challenge=" +
                               kChallenge + "&state=" + kState);
    // Decoding the query back gives exactly these three pairs in this order, so no extra or
    // reordered parameter can slip in.
    EXPECT_EQ(tavik::url::parse_form_urlencoded(*url->query()),
              (tavik::url::FormPairs{{"redirect_uri", "http://127.0.0.1:41234/tavik/desktop/callback"},
                                     {"code_challenge", kChallenge},
                                     {"state", kState}}));
    // No fragment is appended to the authorization URL.
    EXPECT_FALSE(url->fragment().has_value());
}
