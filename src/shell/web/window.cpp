// The window and its web view, built from a window record.
#include "shell/web/window.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdio>

#include "config/default_icon.h"
#include "shell/app/application.h"
#include "shell/base/gobject_ptr.h"
#include "shell/channel/command_channel.h"
#include "shell/channel/user_script.h"
#include "shell/downloads/download_allowance.h"
#include "shell/downloads/download_policy.h"
#include "shell/downloads/downloads.h"
#include "shell/web/context_menu.h"
#include "shell/web/opening_state.h"
#include "shell/web/preconnect.h"
#include "shell/web/web_context.h"
#include "shell/web/web_permissions.h"
#include "shell/web/window_icon.h"
#include "shell/web/window_keys.h"

namespace tavik::shell {

namespace {

// What the web view's signal handlers need; freed with the web view.
struct Handlers {
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
};

std::optional<url::Url> action_url(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto url = url::Url::parse(uri != nullptr ? uri : "");
    if (!url) return std::nullopt;
    return *url;
}

// Main-frame and sub-frame navigations come as navigation actions; every
// request for a new window comes as a new-window action and is refused here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* handlers = static_cast<Handlers*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (auto url = action_url(decision); url && handlers->on_new_window) handlers->on_new_window(*url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto url = action_url(decision);
        if (!url || (handlers->on_navigation && !handlers->on_navigation(*url))) {
            // A file the page built and saves through a download link is no
            // navigation; the response decision keeps it out of the window.
            if (url && may_be_page_download(webkit_navigation_policy_decision_get_navigation_action(
                                                WEBKIT_NAVIGATION_POLICY_DECISION(decision)),
                                            *url)) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && decide_download_response(decision)) return TRUE;
    return FALSE;
}

// No page ever gets a second web view. A script's window.open reaches only
// this signal, never a new-window decision, so the rule is told here too.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* handlers = static_cast<Handlers*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (auto url = url::Url::parse(uri != nullptr ? uri : ""); url && handlers->on_new_window) {
        handlers->on_new_window(*url);
    }
    return nullptr;
}

void apply_background(GtkWidget* window, const config::Rgba& color) {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", color.red, color.green,
                  color.blue);
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void apply_record(GtkWindow* window, const config::WindowRecord& record) {
    gtk_window_set_title(window, record.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(record.width), static_cast<int>(record.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(record.min_width);
    geometry.min_height = static_cast<int>(record.min_height);
    int hints = GDK_HINT_MIN_SIZE;
    if (record.max_width || record.max_height) {
        geometry.max_width = static_cast<int>(record.max_width.value_or(G_MAXINT16));
        geometry.max_height = static_cast<int>(record.max_height.value_or(G_MAXINT16));
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window, record.resizable);
    gtk_window_set_decorated(window, record.decorations);
    gtk_window_set_deletable(window, record.closable);
    gtk_window_set_keep_above(window, record.always_on_top);
    gtk_window_set_keep_below(window, record.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, record.skip_taskbar);
    gtk_window_set_accept_focus(window, record.focusable);
    gtk_window_set_focus_on_map(window, record.focus);
    if (record.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (record.x && record.y)
        gtk_window_move(window, static_cast<int>(*record.x), static_cast<int>(*record.y));
    if (record.maximized) gtk_window_maximize(window);
    if (record.fullscreen) gtk_window_fullscreen(window);
    if (record.visible_on_all_workspaces) gtk_window_stick(window);
    apply_background(GTK_WIDGET(window), record.background_color);
    apply_window_icon(window, config::default_icon());
}

// Without a GPU render node WebKit would composite through a software GL
// stack, which only costs start-up time and memory.
bool has_gpu_render_node() {
    if (GDir* d = g_dir_open("/dev/dri", 0, nullptr)) {
        bool found = false;
        while (const char* name = g_dir_read_name(d))
            found = found || g_str_has_prefix(name, "renderD");
        g_dir_close(d);
        return found;
    }
    return false;
}

GObjectPtr<WebKitSettings> web_settings(const config::WindowRecord& record) {
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    if (!has_gpu_render_node()) {
        webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_developer_extras(settings.get(), developer_tools_enabled(record));
    if (record.user_agent) webkit_settings_set_user_agent(settings.get(), record.user_agent->c_str());
    return settings;
}

// Closing the window before its web view exists would leave the builder
// nothing to build into; the request is dropped for that moment.
gboolean hold_close(GtkWidget*, GdkEvent*, gpointer) {
    return TRUE;
}

}  // namespace

OpeningWindow show_opening_window(const config::WindowRecord& record) {
    prepare_opening_state();
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply_record(window, record);
    GtkOverlay* overlay = add_opening_state(window);
    g_signal_connect(window, "delete-event", G_CALLBACK(hold_close), nullptr);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return {window, overlay};
}

std::string asset_url(std::string_view path) {
    return std::string(config::embedded_asset_scheme) + "://localhost/" + std::string(path);
}

Window::~Window() {
    destroy();
}

// Closed from outside the shell (the window manager, with nothing turning the
// close into something else): the widgets are gone, and so is the application.
void Window::on_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->forget_widgets();
    window->app_.exit(0);
}

// A close request from the window manager (or the user's close button): the
// handler may turn it into something else; otherwise GTK destroys the window.
gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!window->on_event_) return FALSE;
    // Keep the handler alive even if it replaces itself while it runs.
    WindowEventHandler handler = window->on_event_;
    return handler(*window, WindowEvent::close_requested) == WindowEventResponse::prevent;
}

void Window::forget_widgets() {
    if (page_) page_->view = nullptr;
    window_ = nullptr;
    web_view_ = nullptr;
}

std::expected<void, std::string> Window::show() {
    if (window_ == nullptr) return std::unexpected(std::string("the window is gone"));
    gtk_widget_show_all(GTK_WIDGET(window_));
    // A window mapped before its web view existed gave the focus to nothing;
    // GTK would have given it to the web view had it been there.
    if (gtk_window_get_focus(window_) == nullptr && web_view_ != nullptr)
        gtk_widget_grab_focus(GTK_WIDGET(web_view_));
    gtk_window_present(window_);
    return {};
}

std::expected<void, std::string> Window::minimize() {
    if (window_ == nullptr) return std::unexpected(std::string("the window is gone"));
#ifdef GDK_WINDOWING_X11
    // Without a window manager that hides windows the request would do nothing
    // while the caller believes the window went away.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GDK_IS_X11_SCREEN(screen) &&
        !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"))) {
        return std::unexpected(std::string("the window manager cannot minimise windows"));
    }
#endif
    gtk_window_iconify(window_);
    return {};
}

void Window::on_window_event(WindowEventHandler handler) {
    on_event_ = std::move(handler);
}

void Window::load(const url::Url& url) {
    if (web_view_ != nullptr) webkit_web_view_load_uri(web_view_, std::string(url.href()).c_str());
}

void Window::destroy() {
    if (window_ == nullptr) return;
    GtkWidget* widget = GTK_WIDGET(window_);
    g_signal_handlers_disconnect_by_data(widget, this);
    forget_widgets();
    gtk_widget_destroy(widget);
}

void Window::end_web_content() {
    if (!destroyed() && web_view_ != nullptr) webkit_web_view_terminate_web_process(web_view_);
}

Window* find_window(const Application& app, std::string_view label) {
    return static_cast<Window*>(app.window(label));
}

WindowBuilder::WindowBuilder(Application& app, config::WindowRecord record)
    : app_(app), record_(std::move(record)), start_url_(record_.url.href()) {}

WindowBuilder& WindowBuilder::asset_page(std::string_view path) {
    start_url_ = asset_url(path);
    return *this;
}

WindowBuilder& WindowBuilder::initialization_script(std::string script) {
    script_ = std::move(script);
    return *this;
}

WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
    on_navigation_ = std::move(handler);
    return *this;
}

WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
    on_new_window_ = std::move(handler);
    return *this;
}

WindowBuilder& WindowBuilder::file_drops(FileDropRule rule) {
    file_drop_rule_ = std::move(rule);
    return *this;
}

WindowBuilder& WindowBuilder::opening_window(OpeningWindow shown) {
    opening_ = shown;
    return *this;
}

WindowBuilder& WindowBuilder::connect_early(url::Url next) {
    connect_early_ = std::move(next);
    return *this;
}

std::expected<Window*, std::string> WindowBuilder::build() {
    if (app_.window(record_.label) != nullptr) {
        return std::unexpected("a window labelled " + record_.label + " already exists");
    }
    WebKitWebContext* context = web_context(app_.context().configuration.identity.application_id);
    handle_downloads(context, app_.handle());

    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto settings = web_settings(record_);
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                     content.get(), "settings", settings.get(), nullptr));
    auto page = std::make_shared<ShownPage>(ShownPage{record_.label, view, {}});
    follow_committed_url(view, page);
    attach_command_channel(content.get(), page, app_.handle());
    if (record_.drag_drop_enabled && file_drop_rule_)
        accept_file_drops(view, page, std::move(file_drop_rule_));
    if (!script_.empty()) {
        add_document_start_script(content.get(), script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    }
    const auto& c = record_.background_color;
    GdkRGBA background{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view, &background);

    GtkWindow* gtk_window = opening_.window;
    if (gtk_window != nullptr) {
        g_signal_handlers_disconnect_by_func(gtk_window, reinterpret_cast<gpointer>(hold_close), nullptr);
        gtk_container_add(GTK_CONTAINER(opening_.overlay), GTK_WIDGET(view));
        hand_over_when_painted(opening_.overlay, view, content.get(), start_url_);
    } else {
        gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        apply_record(gtk_window, record_);
        gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
    }

    // The handlers go with the web view, whose signals use them.
    auto* handlers = new Handlers{std::move(on_navigation_), std::move(on_new_window_)};
    g_object_set_data_full(G_OBJECT(view), "tavik-handlers", handlers,
                           [](gpointer data) { delete static_cast<Handlers*>(data); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), handlers);
    g_signal_connect(view, "create", G_CALLBACK(on_create), handlers);
    // Back and forward by key or mouse button go only where the navigation rule lets the window go.
    install_window_keys(gtk_window, view, [handlers](const url::Url& url) {
        return !handlers->on_navigation || handlers->on_navigation(url);
    });
    refuse_web_permissions(view);
    renew_download_allowance_on_input(view);

    auto window = std::unique_ptr<Window>(new Window(app_.handle()));
    window->label_ = record_.label;
    window->window_ = gtk_window;
    window->web_view_ = view;
    window->page_ = std::move(page);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(Window::on_destroyed), window.get());
    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(Window::on_delete), window.get());
    Window* result = window.get();
    app_.add_window(std::move(window));
    webkit_web_view_load_uri(view, start_url_.c_str());
    if (connect_early_) preconnect(view, *connect_early_);
    return result;
}

}  // namespace tavik::shell
