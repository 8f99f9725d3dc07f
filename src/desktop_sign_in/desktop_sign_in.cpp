/*
 * Runs the desktop sign-in command in two stages. prepare_sign_in validates the request and opens
 * a loopback listener. It derives the redirect and authorization URLs from the listener's port,
 * records the state as the pending one and hands the URL to the browser opener. desktop_sign_in
 * then moves the resulting bundle onto a blocking thread, where wait_for_callback runs and settles
 * the reply.
 */
#include "desktop_sign_in/desktop_sign_in.h"

#include <exception>
#include <utility>

#include "desktop_sign_in/sign_in_request.h"

namespace tavik::desktop_sign_in {

std::expected<WaitParameters, std::string> prepare_sign_in(const shell::CommandWindow& caller,
                                                           std::string_view challenge, std::string_view state,
                                                           const SignInServices& services) {
    if (auto valid = validate_request(caller, challenge, state); !valid)
        return std::unexpected(valid.error());

    // From here every early return closes the listener with it.
    auto listener = LoopbackListener::open();
    if (!listener) return std::unexpected(listener.error());
    auto redirect = redirect_uri(listener->port());
    if (!redirect) return std::unexpected(redirect.error());
    auto authorization = authorization_url(*redirect, challenge, state);
    if (!authorization) return std::unexpected(authorization.error());

    {
        auto slot = services.pending->pending_state.lock();
        // A lock that cannot be taken fails the request; the lock is released at the end of this
        // block, before the browser is opened.
        if (!slot) return std::unexpected(slot.error());
        **slot = std::string(state);
    }

    // The slot keeps this state even if the browser cannot be opened: the
    // request has superseded any earlier one by now.
    if (!services.opener) return std::unexpected(std::string("no default-browser opener is available"));
    if (auto opened = hand_over(*services.opener, *authorization); !opened)
        return std::unexpected(opened.error());

    // The deadline is fixed here, after the hand-over, so with the default 300 s limit the wait
    // ends five minutes after the browser got the URL.
    return WaitParameters{services.pending,
                          std::string(state),
                          std::move(*listener),
                          std::move(*redirect),
                          std::chrono::steady_clock::now() + services.wait_limit,
                          services.show_workspace};
}

void desktop_sign_in(const shell::CommandWindow& caller, std::string_view challenge, std::string_view state,
                     const SignInServices& services, const std::shared_ptr<shell::CommandReply>& reply) {
    auto prepared = prepare_sign_in(caller, challenge, state, services);
    if (!prepared) {
        reply->reject(prepared.error());
        return;
    }
    // std::function needs a copyable job; the move-only bundle rides in a
    // shared_ptr, so a job dropped unrun still closes the listener.
    auto parameters = std::make_shared<WaitParameters>(std::move(*prepared));
    auto started = services.runtime->spawn_blocking([parameters, reply] {
        // Any exception from the wait becomes a rejection with its text instead of escaping the
        // blocking thread.
        try {
            auto outcome = wait_for_callback(std::move(*parameters));
            if (outcome) {
                reply->resolve(*outcome);
            } else {
                reply->reject(outcome.error());
            }
        } catch (const std::exception& error) {
            reply->reject(std::string("blocking job failed: ") + error.what());
        } catch (...) {
            reply->reject("blocking job failed: unknown exception");
        }
    });
    // If the runtime refuses the job, the reply is rejected with that error here.
    if (!started) reply->reject(started.error());
}

}  // namespace tavik::desktop_sign_in
