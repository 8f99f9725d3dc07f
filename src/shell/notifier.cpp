#include "shell/notifier.h"

#include <libnotify/notify.h>

#include "shell/gobject_ptr.h"

namespace tavik::shell {

std::expected<void, std::string> Notifier::initialize(Application& app) {
    // Without a notification server this only fails later, per notification.
    notify_init(app.context().configuration.identity.product_name.c_str());
    return {};
}

std::expected<void, std::string> Notifier::show(std::string_view title, std::string_view body) {
    auto notification = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr));
    GError* error = nullptr;
    if (!notify_notification_show(notification.get(), &error)) {
        std::string message = error != nullptr ? error->message : "the notification was not shown";
        g_clear_error(&error);
        return std::unexpected(message);
    }
    return {};
}

}  // namespace tavik::shell
