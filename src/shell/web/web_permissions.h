// What pages are told about their permissions, and what their requests get.
//
// One rule, permission_answer, decides both: a page's request for a
// permission gets the rule's answer, and every question a page asks about it
// (navigator.permissions.query, Notification.permission) is told the same.
// Today the rule refuses every permission the client knows of: web
// notifications (pages notify through the bridge's `notify`, which knows when
// the user can already see the workspace), location, camera and microphone.
//
// The engine asks the rule through its permission-state hook, in windows and
// in workers alike, but hides a refusal from an origin whose request has not
// yet reached the client: until then it reports "prompt" to queries and
// "default" as Notification.permission, though a request would be refused
// without asking anyone. So the client also tells every frame the refusal at
// the start of each document, before the page's own scripts run. Workers
// cannot be given scripts: a worker hears "prompt" until the origin's first
// request, then "denied", as the engine tells it.
//
// Every other permission request and query (the screen wake lock, pointer
// lock) keeps the engine's own answer, given at once.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavik::shell {

// The client's answer for the permission `name` (the engine's names:
// "notifications", "geolocation", "camera", "microphone", ...): what a query
// reports and what a request gets. None leaves both to the engine.
std::optional<WebKitPermissionState> permission_answer(std::string_view name);

// The document-start script that tells a page the refusals the engine would
// hide from it, made from permission_answer.
std::string permission_answers_script();

// Answers the permission queries and requests of `view` by the rule, and
// tells its frames the refusals.
void refuse_web_permissions(WebKitWebView* view);

}  // namespace tavik::shell
