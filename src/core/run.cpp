/*
 * Starts the client. It prepares the web sandbox and the download hand-over, then registers
 * services, state, the command handler and the setup hook on a builder. It builds the application
 * from a context made on a separate large-stack thread and runs the event loop. Any start failure
 * prints its report to stderr and ends the process with status 101.
 */
#include "core/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>

#include "config/application_context.h"
#include "core/command_handler.h"
#include "core/second_launch.h"
#include "core/setup.h"
#include "shell/app/application.h"
#include "shell/app/single_instance.h"
#include "shell/desktop/notifier.h"
#include "shell/desktop/opener.h"
#include "shell/desktop/tray.h"
#include "shell/downloads/downloads.h"
#include "shell/engine/web_sandbox.h"

namespace tavik::core {

namespace {

constexpr int kStartFailure = 101;
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// std::_Exit skips atexit handlers and destructors and need not flush streams, hence the explicit
// flush first.
[[noreturn]] void fail_start(const std::string& report) {
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
    std::_Exit(kStartFailure);
}

// The context is large, so it is built on a thread with a generous stack;
// the caller waits for it.
config::ApplicationContext build_context_on_large_stack() {
    using Result = std::expected<config::ApplicationContext, std::string>;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    // The result slot lives on the heap and reaches the thread as its void* argument; the lambda
    // captures nothing, so it converts to the function pointer that pthread_create needs.
    auto result = std::make_unique<std::optional<Result>>();
    pthread_t thread;
    int error = pthread_create(
        &thread, &attributes,
        [](void* slot) -> void* {
            static_cast<std::optional<Result>*>(slot)->emplace(config::build_application_context());
            return nullptr;
        },
        result.get());
    pthread_attr_destroy(&attributes);
    if (error != 0)
        fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    // Joining before the slot is read is what makes the thread's write visible here.
    pthread_join(thread, nullptr);
    // There are two failure cases: an empty slot, reported as "no result", or a context build that
    // returned an error.
    if (!*result || !**result) {
        fail_start("The generated Tavik context failed during creation: " +
                   (*result ? (*result)->error() : std::string("no result")));
    }
    // Three dereferences: the pointer, then the optional, then the value of the expected.
    return std::move(***result);
}

}  // namespace

void run(shell::InstanceGuard* guard) {
    // First: the web sandbox's probe runs while the context is built.
    shell::prepare_web_sandbox();
    shell::hand_over_downloads(shell::downloads_in_flight);
    shell::Builder builder;
    builder.service(std::make_shared<shell::SingleInstance>(guard, on_second_launch));
    builder.service(std::make_shared<shell::Opener>());
    builder.service(std::make_shared<shell::Notifier>());
    builder.service(std::make_shared<shell::Tray>());
    builder.service(std::make_shared<shell::Downloads>());
    builder.manage(std::make_shared<desktop_shell::DesktopNotifications>());
    builder.manage(std::make_shared<desktop_sign_in::BrowserSignIn>());
    builder.command_handler(handle_application_command);
    builder.setup(setup);

    auto app = builder.build(build_context_on_large_stack());
    if (!app) fail_start("Failed to start Tavik: " + app.error());
    // Run events need nothing of this program: the shell does its own clean-up.
    app->run([](const shell::AppHandle&, shell::RunEvent) {});
}

}  // namespace tavik::core
