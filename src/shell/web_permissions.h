// The web Notification API, refused for every page and consistently so: pages
// notify through the bridge's `notify`, which knows when the user can already
// see the workspace.
//
// The engine answers a request made without a user gesture inside the web
// process ("denied") and then keeps reporting `Notification.permission` as
// "default", so a page could never tell that it has no permission. A small
// script at document start in every frame makes both say "denied"; a request
// that does reach us (one made with a gesture) is denied at once. Every other
// permission request keeps the engine's own answer, given at once.
#pragma once

#include <webkit2/webkit2.h>

namespace tavik::shell {

// The document-start script that makes the Notification API say "denied".
const char* notification_denial_script();

// Adds the script to `content` and denies the notification requests of `view`.
void deny_web_notifications(WebKitUserContentManager* content, WebKitWebView* view);

}  // namespace tavik::shell
