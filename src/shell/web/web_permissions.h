// What pages are told about their permissions, and what their requests get.
//
// The client grants pages none of the engine's permission requests it knows
// of: web notifications (pages notify through the bridge's `notify`, which
// knows when the user can already see the workspace), location, camera and
// microphone. Requests are refused at once, and every question a page asks
// about these permissions (navigator.permissions.query, in a window or in a
// worker) is answered "denied" through the engine's own permission-state
// hook, so that the answers agree with each other and with what a request
// gets.
//
// The engine hides a denial from an origin that has not asked yet: until a
// request of the origin has reached the client, it reports "prompt" to
// queries and "default" as Notification.permission; afterwards "denied"
// everywhere. A request made without a user gesture it refuses itself,
// without asking the client.
//
// Every other permission request and query (the screen wake lock, pointer
// lock) keeps the engine's own answer, given at once.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

namespace tavik::shell {

// The client's answer to a query for the permission `name` (the engine's
// names: "notifications", "geolocation", ...), or none to leave it to the engine.
std::optional<WebKitPermissionState> permission_answer(std::string_view name);

// Answers the permission queries and refuses the permission requests of `view`.
void refuse_web_permissions(WebKitWebView* view);

}  // namespace tavik::shell
