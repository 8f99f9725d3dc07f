// Work that must not compete with the start of the client, such as the update
// check: its TLS set-up and request would share the machine with the engine
// while the workspace is still loading and painting.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace tavik::shell {

struct StartUpWait {
    // After the first page beyond the embedded assets finished loading (the
    // workspace, or the error shown in its place), time for its first frames.
    std::chrono::milliseconds settle;
    // The longest wait, for a page that never finishes loading.
    std::chrono::milliseconds limit;
};

// The client's own start-up: the workspace (or its error) loaded and a second
// for its first frames, or ten seconds, whichever comes first.
inline constexpr StartUpWait kClientStartUp{.settle = std::chrono::seconds(1),
                                            .limit = std::chrono::seconds(10)};

// Runs `then` once on the main thread when the web view's start-up is over as
// `wait` describes. Main thread only. If the web view goes away first, the
// limit still applies.
void after_start_up(WebKitWebView* view, StartUpWait wait, std::function<void()> then);

}  // namespace tavik::shell
