// Everything about a sign-in request before the client starts waiting: the
// caller and token tests, the loopback redirect URI, the authorization URL and
// the hand-over of that URL to the default browser.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/app/command.h"
#include "shell/desktop/opener.h"
#include "url/url.h"

namespace tavik::desktop_sign_in {

inline constexpr std::string_view kInvalidRequest = "Invalid Tavik sign-in request";
// The one path the browser is sent back to; the receiver recognises it too.
inline constexpr std::string_view kCallbackPath = "/tavik/desktop/callback";
inline constexpr std::string_view kAuthorizePath = "/auth/desktop/authorize";

// The token form of challenge, state and code: 43 bytes of A-Z a-z 0-9 - _.
bool is_secret(std::string_view text);

// Only the "main" window showing the production workspace may sign in; a URL
// that could not be read fails.
bool is_sign_in_caller(std::string_view label, const std::expected<url::Url, std::string>& current_url);

// The caller test, then both token tests. The error is always kInvalidRequest.
std::expected<void, std::string> validate_request(const shell::CommandWindow& caller,
                                                  std::string_view challenge, std::string_view state);

// "http://127.0.0.1:<port>/tavik/desktop/callback", parsed.
std::expected<url::Url, std::string> redirect_uri(std::uint16_t port);

// The authorization page with exactly redirect_uri, code_challenge and state,
// in that order, form-urlencoded.
std::expected<url::Url, std::string> authorization_url(const url::Url& redirect, std::string_view challenge,
                                                       std::string_view state);

// Success only means the opener accepted the URL.
std::expected<void, std::string> hand_over(shell::Opener& opener, const url::Url& authorization);

}  // namespace tavik::desktop_sign_in
