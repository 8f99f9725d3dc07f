/*
 * Dispatches the native commands by name and answers each one through the call's reply.
 * desktop_sign_in runs on the task runtime, desktop_notification is settled from the notifier's
 * callback, and the other two commands answer before returning. A missing window or service
 * becomes a rejection that names the absent argument. A name that no branch recognises returns
 * false without touching the reply. handle_application_command gathers the services from the
 * application on each call and hands them to handle_command.
 */
#include "core/command_handler.h"

#include "desktop_shell/window_action.h"
#include "desktop_shell/workspace.h"

namespace tavik::core {

namespace {

// For example, the command "desktop_notification" with the key "recent" gives "Command
// desktop_notification is missing its recent argument".
std::string missing_argument(const shell::Invocation& call, const char* key) {
    return "Command " + call.command + " is missing its " + key + " argument";
}

// The arguments are assembled inside the task, in the order window, pending,
// challenge, state; the first that is missing answers the call.
void run_sign_in(const shell::Invocation& call, const CommandServices& services) {
    if (!call.window) return call.reply->reject(missing_argument(call, "window"));
    // An absent sign-in state is reported as a missing "pending" argument.
    if (!services.sign_in) return call.reply->reject(missing_argument(call, "pending"));
    auto challenge = shell::text_argument(call, "challenge");
    if (!challenge) return call.reply->reject(challenge.error());
    auto state = shell::text_argument(call, "state");
    if (!state) return call.reply->reject(state.error());
    // The reply is handed on here; this task does not answer the call itself on success.
    desktop_sign_in::desktop_sign_in(
        *call.window, *challenge, *state,
        {services.sign_in, services.opener, services.runtime, services.show_workspace, services.sign_in_wait},
        call.reply);
}

}  // namespace

bool handle_command(shell::Invocation& call, const CommandServices& services) {
    auto& reply = *call.reply;
    if (call.command == "desktop_sign_in") {
        if (!services.runtime) {
            reply.reject("Command desktop_sign_in cannot run without the task runtime");
        } else {
            // Answered later by the task, or by the wait it starts.
            services.runtime->spawn([call, services] { run_sign_in(call, services); });
        }
        return true;
    }
    if (call.command == "desktop_cancel_sign_in") {
        if (!services.sign_in) {
            reply.reject(missing_argument(call, "pending"));
        } else {
            desktop_sign_in::cancel_sign_in(*services.sign_in);
            reply.resolve(nullptr);
        }
        return true;
    }
    if (call.command == "desktop_notification") {
        if (!call.window) {
            reply.reject(missing_argument(call, "window"));
        } else if (!services.notifications || !services.notifier) {
            reply.reject(missing_argument(call, "recent"));
        } else {
            // Settled when the notification daemon answers; the handler does not wait.
            desktop_shell::desktop_notification(*call.window, services.notifications, *services.notifier,
                                                [reply = call.reply](std::expected<void, std::string> shown) {
                                                    if (shown) {
                                                        reply->resolve(nullptr);
                                                    } else {
                                                        reply->reject(shown.error());
                                                    }
                                                });
        }
        return true;
    }
    if (call.command == "desktop_window_action") {
        if (!call.window) {
            reply.reject(missing_argument(call, "window"));
            return true;
        }
        auto action = shell::text_argument(call, "action");
        if (!action) {
            reply.reject(action.error());
            return true;
        }
        auto done = desktop_shell::desktop_window_action(*call.window, *action);
        if (done) {
            // Success resolves the call with the value that the window action returned.
            reply.resolve(*done);
        } else {
            reply.reject(done.error());
        }
        return true;
    }
    // Not one of these commands: the reply is left untouched.
    return false;
}

bool handle_application_command(const shell::AppHandle& app, shell::Invocation& call) {
    // Built anew on every call, so each command sees the application's current state and services;
    // show_workspace captures the handle by value.
    CommandServices services{app.state<desktop_sign_in::BrowserSignIn>(),
                             app.state<desktop_shell::DesktopNotifications>(),
                             app.service<shell::Notifier>(),
                             app.service<shell::Opener>(),
                             &app.runtime(),
                             [app] { desktop_shell::show_workspace(app); },
                             desktop_sign_in::kWaitLimit};
    return handle_command(call, services);
}

}  // namespace tavik::core
