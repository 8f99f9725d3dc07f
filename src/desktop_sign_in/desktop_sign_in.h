// The body of the desktop_sign_in command: validate, listen, build the URLs,
// record the state, open the browser, then wait for the callback on a thread
// of its own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_sign_in/browser_sign_in.h"
#include "desktop_sign_in/wait_for_callback.h"
#include "shell/app/command.h"
#include "shell/base/task_runtime.h"
#include "shell/desktop/opener.h"

namespace tavik::desktop_sign_in {

// How long a request waits for its callback, counted from the hand-over.
inline constexpr std::chrono::seconds kWaitLimit{300};

struct SignInServices {
    std::shared_ptr<BrowserSignIn> pending;
    std::shared_ptr<shell::Opener> opener;
    shell::TaskRuntime* runtime = nullptr;
    std::function<void()> show_workspace;
    std::chrono::steady_clock::duration wait_limit = kWaitLimit;
};

// Everything up to the start of the wait: on success the request is recorded
// as the pending one, the browser was handed the authorization URL and the
// returned bundle owns the listener. On failure any listener is closed.
std::expected<WaitParameters, std::string> prepare_sign_in(const shell::CommandWindow& caller,
                                                           std::string_view challenge, std::string_view state,
                                                           const SignInServices& services);

// Runs as an async task and never blocks it: a setup failure settles `reply`
// at once; otherwise the wait runs on its own blocking thread, which settles
// `reply` when it ends.
void desktop_sign_in(const shell::CommandWindow& caller, std::string_view challenge, std::string_view state,
                     const SignInServices& services, const std::shared_ptr<shell::CommandReply>& reply);

}  // namespace tavik::desktop_sign_in
