#include "shell/notifier.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "shell/c_callback.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace tavik::shell {

namespace {

// The freedesktop.org Desktop Notifications interface.
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// One notification on its way; owned by whichever GLib callback is pending.
struct ShowRequest {
    std::string app_name;
    std::string title;
    std::string body;
    Notifier::ShowDone done;
    GObjectPtr<GDBusConnection> bus;
};

void finish(std::unique_ptr<ShowRequest> request, std::expected<void, std::string> outcome) {
    guarded("notification callback", [&] { request->done(std::move(outcome)); });
}

std::string error_text(const GErrorPtr& error) {
    return error ? error->message : "the notification was not shown";
}

// GIO runs an asynchronous call's callback in the context that was the
// thread's default when the call started; making that the global default one
// puts every completion on the main loop.
template <typename Start>
void on_main_context(Start start) {
    g_main_context_push_thread_default(g_main_context_default());
    start();
    g_main_context_pop_thread_default(g_main_context_default());
}

void on_notify_answered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error));
    GErrorPtr error(raw_error);
    if (!reply) return finish(std::move(request), std::unexpected(error_text(error)));
    finish(std::move(request), {});
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* raw_error = nullptr;
    request->bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw_error));
    GErrorPtr error(raw_error);
    if (!request->bus) return finish(std::move(request), std::unexpected(error_text(error)));

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", request->app_name.c_str(), 0u, "",
                                        request->title.c_str(), request->body.c_str(), &actions, &hints, -1);
    GDBusConnection* bus = request->bus.get();
    // The daemon's answer is not read (only that it answered), so any reply
    // type counts; -1 is the bus's own time limit, so the answer always comes.
    on_main_context([&] {
        g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "Notify", arguments, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_answered, request.release());
    });
}

void start(std::unique_ptr<ShowRequest> request) {
    on_main_context([&] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, request.release()); });
}

}  // namespace

std::expected<void, std::string> Notifier::initialize(Application& app) {
    app_name_ = app.context().configuration.identity.product_name;
    return {};
}

void Notifier::show(std::string_view title, std::string_view body, ShowDone done) {
    auto request = std::make_unique<ShowRequest>(
        ShowRequest{app_name_, std::string(title), std::string(body), std::move(done), {}});
    if (on_main_thread()) return start(std::move(request));
    // The main context can only be made this thread's default where it is owned.
    post_to_main([request = std::shared_ptr<ShowRequest>(std::move(request))] {
        start(std::make_unique<ShowRequest>(std::move(*request)));
    });
}

}  // namespace tavik::shell
