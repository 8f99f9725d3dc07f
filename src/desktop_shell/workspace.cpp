#include "desktop_shell/workspace.h"

#include <gtk/gtk.h>

#include <atomic>

#include "config/configuration.h"
#include "config/url_policy.h"
#include "shell/web/window.h"

namespace tavik::desktop_shell {

namespace {

// Set from a request until the main loop takes it up: the requests that come
// meanwhile (a burst of tray clicks, one bus message carrying thousands) are
// answered by that one presentation instead of each making the window
// manager raise and focus the window again.
std::atomic<bool> presentation_pending{false};

}  // namespace

void show_workspace(const shell::AppHandle& app) {
    if (presentation_pending.exchange(true)) return;
    app.run_on_main([](shell::Application& application) {
        presentation_pending.store(false);
        shell::Window* window = shell::find_window(application, config::main_window_label);
        if (window == nullptr || window->gtk_window() == nullptr) return;
        GtkWindow* gtk_window = window->gtk_window();
        gtk_widget_show(GTK_WIDGET(gtk_window));
        gtk_window_deiconify(gtk_window);
        application.present(gtk_window);
    });
}

std::expected<void, std::string> ensure_workspace(const shell::CommandWindow& caller) {
    auto url = caller.current_url();
    if (!url) return std::unexpected(url.error());
    const bool accepted =
        caller.label() == config::main_window_label && url->scheme() == "https" && !url->port_number() &&
        url->username().empty() && url->password().empty() &&
        (config::is_production_url(*url) ||
         (url->host_kind() != url::HostKind::none && config::is_managed_workspace_host(url->hostname())));
    if (!accepted) return std::unexpected(std::string(kRefusedCaller));
    return {};
}

}  // namespace tavik::desktop_shell
