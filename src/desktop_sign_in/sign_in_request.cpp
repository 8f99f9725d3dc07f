/*
 * Checks a sign-in request from a window, then builds the loopback redirect URI and the workspace
 * authorization URL and passes that URL to an opener. validate_request combines the caller test
 * with token tests on challenge and state. The parsed redirect from redirect_uri becomes one query
 * value of authorization_url, whose result hand_over gives to the opener. These functions keep no
 * state between calls.
 */
#include "desktop_sign_in/sign_in_request.h"

#include "config/build_values.h"
#include "config/configuration.h"
#include "config/url_policy.h"
#include "url/form_urlencoded.h"

namespace tavik::desktop_sign_in {

bool is_secret(std::string_view text) {
    return config::is_token(text);
}

// The URL is tested for a value before it is dereferenced, so an unreadable URL fails without
// reaching the production or label tests.
bool is_sign_in_caller(std::string_view label, const std::expected<url::Url, std::string>& current_url) {
    return current_url.has_value() && config::is_production_url(*current_url) &&
           label == config::main_window_label;
}

std::expected<void, std::string> validate_request(const shell::CommandWindow& caller,
                                                  std::string_view challenge, std::string_view state) {
    // Each failing test yields the same message, so the caller cannot tell which check rejected
    // the request.
    if (!is_sign_in_caller(caller.label(), caller.current_url()) || !is_secret(challenge) ||
        !is_secret(state))
        return std::unexpected(std::string(kInvalidRequest));
    return {};
}

std::expected<url::Url, std::string> redirect_uri(std::uint16_t port) {
    return url::Url::parse("http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath));
}

std::expected<url::Url, std::string> authorization_url(const url::Url& redirect, std::string_view challenge,
                                                       std::string_view state) {
    auto endpoint = url::Url::parse("https://" + std::string(config::build::workspace_host) +
                                    std::string(kAuthorizePath));
    // A parse failure of the built endpoint is passed on with its own message.
    if (!endpoint) return std::unexpected(endpoint.error());
    // The redirect's full href becomes a single parameter value, so its own ":" and "/" are
    // encoded by the serializer.
    const std::string query = url::serialize_form_urlencoded({{"redirect_uri", std::string(redirect.href())},
                                                              {"code_challenge", std::string(challenge)},
                                                              {"state", std::string(state)}});
    // The endpoint has no query or fragment of its own, so the query follows
    // its serialization directly; the serializer's output needs no further
    // escaping by the parser.
    return url::Url::parse(std::string(endpoint->href()) + "?" + query);
}

std::expected<void, std::string> hand_over(shell::Opener& opener, const url::Url& authorization) {
    return opener.open_url(authorization.href());
}

}  // namespace tavik::desktop_sign_in
