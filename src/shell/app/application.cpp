// The application: services, state, windows, run events, exit and restart.
#include "shell/app/application.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "shell/app/process_handover.h"
#include "shell/app/running_appimage.h"
#include "shell/app/single_instance.h"
#include "shell/base/main_thread.h"
#include "shell/base/task_runtime.h"

namespace tavik::shell {

struct AppCore {
    std::optional<config::ApplicationContext> context;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::map<std::type_index, std::shared_ptr<void>> services_by_type;
    std::vector<std::shared_ptr<Service>> services;  // registration order
    SetupStep setup;
    CommandHandler command_handler;
    std::vector<std::unique_ptr<OwnedWindow>> windows;
    // Lives as long as the process: detached blocking jobs may still hold it at exit.
    TaskRuntime* runtime = nullptr;
    std::function<void(const AppHandle&, RunEvent)> on_event;
    int exit_status = 0;
    bool exiting = false;
    std::optional<std::string> activation_token;
};

namespace {

// How long the engine's helper processes get to end when asked, at a restart.
constexpr std::chrono::milliseconds kHelperGrace{2000};

void emit(const std::shared_ptr<AppCore>& core, const AppHandle& handle, RunEvent event) {
    if (core->on_event) core->on_event(handle, event);
}

// The shell's clean-up: windows go first so the web processes end with them,
// then the services, newest first.
void close_everything(AppCore& core) {
    for (auto& window : core.windows)
        window->destroy();
    core.windows.clear();
    for (auto service = core.services.rbegin(); service != core.services.rend(); ++service)
        (*service)->shut_down();
}

}  // namespace

const config::ApplicationContext& AppHandle::context() const {
    return *core_->context;
}

TaskRuntime& AppHandle::runtime() const {
    return *core_->runtime;
}

const CommandHandler* AppHandle::command_handler() const {
    return &core_->command_handler;
}

std::shared_ptr<void> AppHandle::find_state(const std::type_info& type) const {
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

std::shared_ptr<void> AppHandle::find_service(const std::type_info& type) const {
    auto it = core_->services_by_type.find(type);
    return it == core_->services_by_type.end() ? nullptr : it->second;
}

void AppHandle::run_on_main(std::function<void(Application&)> work) const {
    post_to_main([core = core_, work = std::move(work)] {
        Application app{core};
        work(app);
    });
}

void AppHandle::exit(int status) const {
    post_to_main([core = core_, status] {
        if (core->exiting) return;
        core->exiting = true;
        core->exit_status = status;
        AppHandle handle{core};
        emit(core, handle, RunEvent::exit_requested);
        close_everything(*core);
        emit(core, handle, RunEvent::exit);
        gtk_main_quit();
    });
}

void AppHandle::restart() const {
    post_to_main([core = core_] {
        // Web content first, at once: a web process that outlives the network
        // process fails its loads in flight, and the engine reports each on
        // standard error as an internal error of its own.
        for (const auto& window : core->windows)
            window->end_web_content();
        close_everything(*core);
        // An update starts the file it installed, through the descriptor it
        // holds: whatever has come to the AppImage's path since is not it.
        auto installed = take_installed_appimage();
        // The new program knows nothing of this one's children and files: the
        // engine's helpers end (and are reaped) here, and only standard input,
        // output and error pass on, with no signal ignored or blocked.
        end_helper_processes(is_engine_helper, kHelperGrace);
        close_descriptors_on_exec();
        restore_default_signals();
        if (installed) {
            char* argv[] = {installed->path.data(), nullptr};
            exec_installed(*installed, argv);
        } else {
            // An AppImage runs from a mount that changes per start; its own
            // file is what starts the program again.
            exec_again();
        }
        std::fprintf(stderr, "Could not restart Tavik\n");
        std::_Exit(1);
    });
}

const config::ApplicationContext& Application::context() const {
    return *core_->context;
}

OwnedWindow* Application::window(std::string_view label) const {
    for (const auto& window : core_->windows) {
        if (window->label() == label && !window->destroyed()) return window.get();
    }
    return nullptr;
}

void Application::add_window(std::unique_ptr<OwnedWindow> window) {
    core_->windows.push_back(std::move(window));
}

void Application::present(GtkWindow* window) {
    if (auto token = std::exchange(core_->activation_token, std::nullopt)) {
        present_with_activation_token(window, *token);
    } else {
        gtk_window_present(window);
    }
}

void Application::set_activation_token(std::string token) {
    core_->activation_token = std::move(token);
}

void Application::run(std::function<void(const AppHandle&, RunEvent)> on_event) {
    core_->on_event = std::move(on_event);
    post_to_main([core = core_] {
        AppHandle handle{core};
        emit(core, handle, RunEvent::ready);
        if (core->setup) {
            Application app{core};
            if (auto result = core->setup(app); !result) {
                std::fprintf(stderr, "Tavik could not start: setup failed: %s\n", result.error().c_str());
                std::fflush(stderr);
                std::_Exit(101);
            }
        }
    });
    gtk_main();
    std::fflush(nullptr);
    std::_Exit(core_->exit_status);
}

Builder::Builder() : core_(std::make_shared<AppCore>()) {}

Builder& Builder::setup(SetupStep step) {
    core_->setup = std::move(step);
    return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
    core_->command_handler = std::move(handler);
    return *this;
}

void Builder::add_service(const std::type_info& type, std::shared_ptr<void> any,
                          std::shared_ptr<Service> service) {
    core_->services_by_type[type] = std::move(any);
    core_->services.push_back(std::move(service));
}

void Builder::add_state(const std::type_info& type, std::shared_ptr<void> state) {
    core_->states[type] = std::move(state);
}

std::expected<Application, std::string> Builder::build(config::ApplicationContext context) {
    // Both WM_CLASS fields and the Wayland app id: what the desktop entry's
    // StartupWMClass names, so the window groups under its launcher. GDK reads
    // them when it opens the display; parsing the (empty) arguments first sets
    // the class from the program name, so ours comes after that.
    const std::string& id = context.configuration.identity.application_id;
    g_set_prgname(id.c_str());
    if (!gtk_parse_args(nullptr, nullptr))
        return std::unexpected(std::string("GtkInit(\"cannot open display\")"));
    gdk_set_program_class(id.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("GtkInit(\"cannot open display\")"));
    core_->context.emplace(std::move(context));
    core_->runtime = new TaskRuntime();
    Application app{core_};
    for (const auto& service : core_->services) {
        if (auto result = service->initialize(app); !result) {
            return std::unexpected("ServiceInit(\"" + result.error() + "\")");
        }
    }
    return app;
}

}  // namespace tavik::shell
