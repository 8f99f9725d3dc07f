// A top-level GTK window holding one WebKit web view, both carrying the
// window record's label. Built by WindowBuilder from a window record.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "shell/app/application.h"
#include "shell/channel/shown_page.h"
#include "shell/drops/file_drop.h"
#include "url/url.h"

namespace tavik::shell {

class Window;

// Events of a window that a program may act on.
enum class WindowEvent {
    // The user or the window manager asked to close the window.
    close_requested,
};

// What a window-event handler tells the shell to do with the event.
enum class WindowEventResponse {
    proceed,  // the shell's default: a close request closes the window
    prevent,  // the event has no further effect
};

// Runs on the main thread for every window event.
using WindowEventHandler = std::function<WindowEventResponse(Window&, WindowEvent)>;

// Lives until the application ends. The GTK window inside it may go earlier
// (the window manager closed it): from then on the accessors return null and
// every request is a no-op.
class Window : public OwnedWindow {
public:
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::string_view label() const override { return label_; }
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }

    bool destroyed() const override { return window_ == nullptr; }

    std::expected<void, std::string> show();
    // Asks the window manager to minimise the window.
    std::expected<void, std::string> minimize();
    // Replaces the window-event handler; an empty one restores the defaults.
    void on_window_event(WindowEventHandler handler);
    void load(const url::Url& url);
    // Destroys the GTK window without ending the application.
    void destroy() override;
    void end_web_content() override;

private:
    friend class WindowBuilder;
    explicit Window(AppHandle app) : app_(std::move(app)) {}
    static void on_destroyed(GtkWidget*, gpointer window);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window);
    void forget_widgets();

    AppHandle app_;
    std::string label_;
    GtkWindow* window_ = nullptr;        // owned by GTK's toplevel list until destroyed
    WebKitWebView* web_view_ = nullptr;  // owned by the window
    std::shared_ptr<ShownPage> page_;    // shared with the command channel
    WindowEventHandler on_event_;
};

// A window record's GTK window put on screen before its web view exists,
// showing the launch page's opening state natively (shell/web/opening_state.h).
struct OpeningWindow {
    GtkWindow* window = nullptr;
    GtkOverlay* overlay = nullptr;  // the web view goes in here
};

// Shows the window at once; closing it is held back until a WindowBuilder
// given it has built the window.
OpeningWindow show_opening_window(const config::WindowRecord& record);

// Decides a navigation the web view is about to make: true lets it happen.
using NavigationHandler = std::function<bool(const url::Url&)>;
// Told about every new-window request; the request itself is always refused.
using NewWindowHandler = std::function<void(const url::Url&)>;

class WindowBuilder {
public:
    WindowBuilder(Application& app, config::WindowRecord record);

    // Opens an embedded asset (for example "launch.html") instead of the record's URL.
    WindowBuilder& asset_page(std::string_view path);
    // Injected at document start into the top-level frame of every page.
    WindowBuilder& initialization_script(std::string script);
    WindowBuilder& on_navigation(NavigationHandler handler);
    WindowBuilder& on_new_window(NewWindowHandler handler);
    // Pages the rule admits get files dropped from other programs, where the
    // record enables drops; without a rule drops stay the engine's.
    WindowBuilder& file_drops(FileDropRule rule);
    // Builds into a window already on screen instead of a new one; its opening
    // state goes once the web view has painted.
    WindowBuilder& opening_window(OpeningWindow shown);
    // Connects to this URL's server while the first page loads, for a page
    // that will go there next.
    WindowBuilder& connect_early(url::Url next);

    // Creates the window hidden and starts loading its page.
    std::expected<Window*, std::string> build();

private:
    Application& app_;
    config::WindowRecord record_;
    std::string start_url_;
    std::string script_;
    NavigationHandler on_navigation_;
    NewWindowHandler on_new_window_;
    FileDropRule file_drop_rule_;
    OpeningWindow opening_;
    std::optional<url::Url> connect_early_;
};

// The application's window with this label as a Window, or nullptr. Main thread only.
Window* find_window(const Application& app, std::string_view label);

// The URL at which the shell serves an embedded asset path.
std::string asset_url(std::string_view path);

}  // namespace tavik::shell
