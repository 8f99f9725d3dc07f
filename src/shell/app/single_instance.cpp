// The running copy's end of the single-instance guard: second starts on the main thread.
#include "shell/app/single_instance.h"

#include <gdk/gdkwayland.h>

#include <utility>

namespace tavik::shell {

SingleInstance::SingleInstance(InstanceGuard* guard, SecondLaunchCallback on_second_launch)
    : guard_(guard), on_second_launch_(std::move(on_second_launch)) {}

std::expected<void, std::string> SingleInstance::initialize(Application& app) {
    if (guard_ == nullptr) return {};
    app_.emplace(app);
    guard_->listen([this](SecondLaunchNotice notice) { hear(std::move(notice)); });
    return {};
}

void SingleInstance::shut_down() {
    if (guard_ != nullptr) guard_->release();
}

void SingleInstance::hear(SecondLaunchNotice notice) {
    if (!app_) return;
        // Handing the token to the window system is the shell's business; the
        // callback gets only what the second start asked for.
#ifdef GDK_WINDOWING_WAYLAND
    const bool wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
    const bool wayland = false;
#endif
    // Wayland launchers often put the token in both variables.
    std::optional<std::string> token =
        wayland ? (notice.activation_token ? notice.activation_token : notice.startup_id) : notice.startup_id;
    if (token) app_->set_activation_token(std::move(*token));
    on_second_launch_(app_->handle(), std::move(notice.arguments), std::move(notice.working_directory));
}

void present_with_activation_token(GtkWindow* window, const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // GDK activates the next focused surface with it (xdg-activation).
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        gtk_window_present(window);
        return;
    }
#endif
    // X11: the startup ID ends the launcher's startup notification, and its
    // time is the user's action that the window manager weighs against the
    // focused window's last input.
    gtk_window_set_startup_id(window, token.c_str());
    gtk_window_present_with_time(window, startup_id_time(token).value_or(GDK_CURRENT_TIME));
}

}  // namespace tavik::shell
