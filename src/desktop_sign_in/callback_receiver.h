// One connection to the loopback listener: read the request head, judge it,
// answer with one of two fixed plain-text pages, hand over the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_sign_in/loopback_listener.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace tavik::desktop_sign_in {

inline constexpr std::string_view kApprovedPage =
    "Sign-in approved. You can close this tab and return to Tavik.";
inline constexpr std::string_view kRefusedPage =
    "This sign-in request is no longer available. Return to Tavik.";

// The code of a callback query: exactly two pairs, one of them "state" with
// the expected value, and a "code" that is a token.
std::optional<std::string> callback_code(const url::FormPairs& pairs, std::string_view expected_state);

// Reads one request head (at most 4096 bytes, 2-second read and write
// time-outs) and answers it: 200 with the code, else 400. A connection that
// fails before the empty line gets no answer. The caller closes it.
std::optional<std::string> receive(const Socket& connection, const url::Url& redirect,
                                   std::string_view expected_state);

}  // namespace tavik::desktop_sign_in
