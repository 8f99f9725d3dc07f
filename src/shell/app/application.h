// The application: services and managed state looked up by type, the windows
// by label, the setup step, run events, exit and restart.
//
// `Application` is the main thread's view; `AppHandle` is a cheap copy usable
// from any thread, which posts every GTK or WebKit request to the main thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "config/application_context.h"
#include "shell/app/command.h"

typedef struct _GtkWindow GtkWindow;

namespace tavik::shell {

class Application;
class TaskRuntime;

enum class RunEvent { ready, exit_requested, exit };

using SetupStep = std::function<std::expected<void, std::string>(Application&)>;

// What every registered service may do when the application is built.
class Service {
public:
    virtual ~Service() = default;
    // Runs once on the main thread, in registration order, before the event
    // loop starts. An error ends start-up.
    virtual std::expected<void, std::string> initialize(Application&) { return {}; }
    // Runs once on the main thread in the exit clean-up (also before a
    // restart), after the windows are gone, in reverse registration order.
    virtual void shut_down() {}
};

// What the application does with the windows it owns, which the window room
// builds (shell/web/window.h): finds them by label, and at exit or a restart
// ends their web content and destroys them.
class OwnedWindow {
public:
    virtual ~OwnedWindow() = default;
    virtual std::string_view label() const = 0;
    virtual bool destroyed() const = 0;
    // Ends the web process at once, ahead of the clean-up.
    virtual void end_web_content() = 0;
    virtual void destroy() = 0;
};

struct AppCore;

class AppHandle {
public:
    const config::ApplicationContext& context() const;
    TaskRuntime& runtime() const;

    // Managed state and services, registered once by type before the build.
    template <typename T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }
    template <typename T>
    std::shared_ptr<T> service() const {
        return std::static_pointer_cast<T>(find_service(typeid(T)));
    }

    // The handler that the command channel hands permitted calls to.
    const CommandHandler* command_handler() const;

    // Runs `work` on the main thread; callable from any thread.
    void run_on_main(std::function<void(Application&)> work) const;
    // Ends the process with `status` after the shell's clean-up; any thread.
    void exit(int status) const;
    // Starts the executable again and ends this process; any thread.
    void restart() const;

private:
    friend class Application;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    std::shared_ptr<void> find_state(const std::type_info& type) const;
    std::shared_ptr<void> find_service(const std::type_info& type) const;

    std::shared_ptr<AppCore> core_;
};

class Application {
public:
    AppHandle handle() const { return AppHandle(core_); }
    const config::ApplicationContext& context() const;

    // The window with this label, or nullptr, also once it is destroyed. Main
    // thread only; shell/web/window.h's find_window gives it as a Window.
    OwnedWindow* window(std::string_view label) const;
    void add_window(std::unique_ptr<OwnedWindow> window);

    // Brings a toplevel to the front with the focus. A launcher's activation
    // token left by a second start is used by the next present, once.
    void present(GtkWindow* window);
    void set_activation_token(std::string token);

    // Runs the event loop; the setup step runs at the first ready event. Never
    // returns: the process ends with the status that exit() asks for.
    [[noreturn]] void run(std::function<void(const AppHandle&, RunEvent)> on_event);

private:
    friend class Builder;
    friend class AppHandle;
    explicit Application(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    std::shared_ptr<AppCore> core_;
};

class Builder {
public:
    Builder();

    template <typename T>
    Builder& service(std::shared_ptr<T> service) {
        add_service(typeid(T), service, service);
        return *this;
    }
    template <typename T>
    Builder& manage(std::shared_ptr<T> state) {
        add_state(typeid(T), std::move(state));
        return *this;
    }
    Builder& setup(SetupStep step);
    Builder& command_handler(CommandHandler handler);

    // Builds the application on the main thread and initializes the services
    // in registration order. The error text is a debug description.
    std::expected<Application, std::string> build(config::ApplicationContext context);

private:
    void add_service(const std::type_info& type, std::shared_ptr<void> any, std::shared_ptr<Service> service);
    void add_state(const std::type_info& type, std::shared_ptr<void> state);

    std::shared_ptr<AppCore> core_;
};

}  // namespace tavik::shell
