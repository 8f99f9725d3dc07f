// Which loads become downloads, taken in the web view's policy decisions so
// that a download never moves the window off its page.
#pragma once

#include <webkit2/webkit2.h>

#include "url/url.h"

namespace tavik::shell {

// For a navigation that the navigation rule refused: true when it may be a
// download that the page asked for (a link with a download attribute on a
// blob: or data: URL, the usual way a page saves a file it built). The caller
// lets such a navigation go on; the engine turns a link with a download
// attribute into a download at once, and anything else reaches
// decide_download_response, which never lets it become a document.
bool may_be_page_download(WebKitNavigationAction* action, const url::Url& url);

// For a response: makes it a download when the server sends it as an
// attachment or the view cannot show its type, and refuses every blob: or
// data: document (those only get this far as possible downloads). True when
// the decision is taken; false leaves it to the other handlers.
bool decide_download_response(WebKitPolicyDecision* decision);

}  // namespace tavik::shell
