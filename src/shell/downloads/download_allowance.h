// Downloads a page starts on its own. A page may start downloads without the
// user asking (a script's click on a link, a frame sent to an attachment); one
// that starts hundreds would bury the user in files and notifications. So a
// window's pages may start only a few downloads between two of the user's
// clicks, key presses or touches in it; the ones past that are refused,
// without a notification, until the user interacts with the page again.
#pragma once

#include <webkit2/webkit2.h>

namespace tavik::shell {

// Downloads a web view's pages may start between two of the user's
// interactions with it: a click that starts one is far within it.
inline constexpr unsigned downloads_per_interaction = 3;

// Gives the view's pages a fresh allowance at each click, key press or touch
// of the user in it. Main thread, once per view.
void renew_download_allowance_on_input(WebKitWebView* view);

// For a download that a page of `view` starts: true when it is within the
// allowance (and takes its share of it), false when it must be refused.
// Main thread.
bool take_download_allowance(WebKitWebView* view);

}  // namespace tavik::shell
