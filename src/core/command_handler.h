// The native commands: recognises the names, assembles each command's
// arguments in order, runs the body and answers the page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "desktop_shell/notifications.h"
#include "desktop_sign_in/browser_sign_in.h"
#include "desktop_sign_in/desktop_sign_in.h"
#include "shell/app/application.h"
#include "shell/app/command.h"
#include "shell/base/task_runtime.h"
#include "shell/desktop/notifier.h"
#include "shell/desktop/opener.h"

namespace tavik::core {

// What the commands reach besides their call; the application's own, or a test's.
struct CommandServices {
    std::shared_ptr<desktop_sign_in::BrowserSignIn> sign_in;
    std::shared_ptr<desktop_shell::DesktopNotifications> notifications;
    std::shared_ptr<shell::Notifier> notifier;
    // For desktop_sign_in: its task runs on `runtime`, the browser opens through
    // `opener`, and `show_workspace` brings the window up once a code arrived.
    std::shared_ptr<shell::Opener> opener = nullptr;
    shell::TaskRuntime* runtime = nullptr;
    std::function<void()> show_workspace = nullptr;
    std::chrono::steady_clock::duration sign_in_wait = desktop_sign_in::kWaitLimit;
};

// True when the command is one of ours; the call has then been answered or
// will be answered by its task.
bool handle_command(shell::Invocation& call, const CommandServices& services);

// The handler installed on the application: looks its services up by type.
bool handle_application_command(const shell::AppHandle& app, shell::Invocation& call);

}  // namespace tavik::core
