// The wait of one sign-in request: serves connections on its listener until a
// valid callback, its deadline, or the pending slot stops naming its state.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_sign_in/browser_sign_in.h"
#include "desktop_sign_in/loopback_listener.h"
#include "url/url.h"

namespace tavik::desktop_sign_in {

inline constexpr std::string_view kRequestEnded = "The browser sign-in request ended";

// Everything the wait owns; moved into it as one bundle.
struct WaitParameters {
    std::shared_ptr<BrowserSignIn> pending;
    std::string state;
    LoopbackListener listener;
    url::Url redirect_uri;
    std::chrono::steady_clock::time_point deadline;
    // Brings the workspace window to the front once a code arrived.
    std::function<void()> show_workspace;
};

// Blocks the calling thread for up to the deadline. Yields the code, or the
// message that ends the request. The listener is closed when this returns.
std::expected<std::string, std::string> wait_for_callback(WaitParameters parameters);

}  // namespace tavik::desktop_sign_in
