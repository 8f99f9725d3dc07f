#include "desktop_sign_in/wait_for_callback.h"

#include <algorithm>
#include <optional>

#include "desktop_sign_in/callback_receiver.h"

namespace tavik::desktop_sign_in {

namespace {

// The longest idle pause, and so the longest a cancelled or superseded
// request may keep waiting while nobody connects.
constexpr std::chrono::milliseconds kIdlePause{100};

bool still_pending(BrowserSignIn& pending, std::string_view state) {
    std::optional<std::string> current;
    {
        auto slot = pending.pending_state.lock();
        if (!slot) return false;  // poisoned
        current = **slot;
    }
    return current.has_value() && *current == state;
}

}  // namespace

std::expected<std::string, std::string> wait_for_callback(WaitParameters parameters) {
    // Owned here so that every return closes the listener.
    const LoopbackListener listener = std::move(parameters.listener);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= parameters.deadline) return std::unexpected(std::string(kRequestEnded));
        if (!still_pending(*parameters.pending, parameters.state))
            return std::unexpected(std::string(kRequestEnded));

        // Woken by a connection at once, else after the pause; never past the
        // deadline by more than the clock's rounding. Accepting only once a
        // connection is queued keeps an idle wait to one system call per pause.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(parameters.deadline - now);
        if (!listener.wait_for_connection(std::min(kIdlePause, remaining))) continue;
        auto accepted = listener.accept();
        if (!accepted) return std::unexpected(accepted.error());
        if (!accepted->has_value()) continue;  // the client gave up while queued
        Socket connection = std::move(**accepted);
        if (auto code = receive(connection, parameters.redirect_uri, parameters.state)) {
            if (parameters.show_workspace) parameters.show_workspace();
            return *code;  // the connection closes on the way out, then the listener
        }
    }
}

}  // namespace tavik::desktop_sign_in
