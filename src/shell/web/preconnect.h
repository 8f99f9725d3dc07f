// Opens the connection to a server while the web process is still starting.
//
// The engine connects to a page's server ahead of the page's own request only
// when the UI is asked to load that page: the window that first shows the
// launch page would reach the workspace server only once its web process is
// up and the launch page has run, which over a network puts DNS, TCP and TLS
// (three round trips and more) between the launch page and the workspace.
// A throwaway view that shares the window's web process and settings is
// asked for the URL and closed at once: the engine's connection starts,
// the page is closed before it can ask the server anything, and the window's
// own navigation later takes the connection over.
#pragma once

#include <webkit2/webkit2.h>

#include "url/url.h"

namespace tavik::shell {

// Starts connecting to `url`'s server for `window_view`'s later navigation.
// Only http and https URLs are connected to; anything else is left alone.
// Call it after `window_view` was given its first page, so its web process
// serves that page first.
void preconnect(WebKitWebView* window_view, const url::Url& url);

}  // namespace tavik::shell
