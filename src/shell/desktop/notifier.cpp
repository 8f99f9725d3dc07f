// Desktop notifications over org.freedesktop.Notifications.
#include "shell/desktop/notifier.h"

#include <gio/gio.h>

#include <deque>
#include <memory>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/main_thread.h"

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
    Notifier::Clicked clicked;  // empty: a notification without actions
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

// Notifications with a click handler, waiting for the daemon to report a
// click. Only the daemon that answered the Notify call may report one: the
// ids are small counters that any peer on the bus could name.
struct Clickable {
    guint32 id;
    std::string daemon;  // the unique bus name that answered Notify
    Notifier::Clicked clicked;
};

// Bounded, because a daemon need not say when a notification goes away.
constexpr std::size_t kMaxClickable = 32;

// Lives on the main thread for the life of the process, like the bus.
struct ClickRegistry {
    GObjectPtr<GDBusConnection> bus;
    std::deque<Clickable> waiting;
};

ClickRegistry& click_registry() {
    static ClickRegistry* const registry = new ClickRegistry();
    return *registry;
}

void on_daemon_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                      GVariant* parameters, gpointer) {
    guarded("notification click", [&] {
        auto& waiting = click_registry().waiting;
        const bool invoked = g_strcmp0(member, "ActionInvoked") == 0;
        guint32 id = 0;
        const gchar* action = nullptr;
        if (invoked && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            g_variant_get(parameters, "(u&s)", &id, &action);
        } else if (!invoked && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            g_variant_get(parameters, "(uu)", &id, nullptr);
        } else {
            return;
        }
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->id != id || it->daemon != (sender != nullptr ? sender : "")) continue;
            if (!invoked) {
                waiting.erase(it);
            } else if (g_strcmp0(action, "default") == 0) {
                Notifier::Clicked clicked = it->clicked;  // the handler may show another one
                clicked();
            }
            return;
        }
    });
}

// Subscribes once per bus connection, before the first Notify with an action
// goes out, so no click can come before we listen.
void listen_for_clicks(GDBusConnection* bus) {
    ClickRegistry& registry = click_registry();
    if (registry.bus.get() == bus) return;
    registry.bus = GObjectPtr<GDBusConnection>::retain(bus);
    registry.waiting.clear();
    on_main_context([&] {
        for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
            g_dbus_connection_signal_subscribe(bus, nullptr, kInterface, member, kObjectPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_daemon_signal, nullptr, nullptr);
        }
    });
}

void on_clickable_answered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* raw_error = nullptr;
    auto reply = GObjectPtr<GDBusMessage>::adopt(
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(bus), result, &raw_error));
    GErrorPtr error(raw_error);
    if (reply && g_dbus_message_to_gerror(reply.get(), &raw_error)) error.reset(raw_error);
    if (!reply || error) return finish(std::move(request), std::unexpected(error_text(error)));
    GVariant* body = g_dbus_message_get_body(reply.get());
    const char* daemon = g_dbus_message_get_sender(reply.get());
    if (body != nullptr && daemon != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        guint32 id = 0;
        g_variant_get(body, "(u)", &id);
        auto& waiting = click_registry().waiting;
        if (waiting.size() >= kMaxClickable) waiting.pop_front();
        waiting.push_back(Clickable{id, daemon, std::move(request->clicked)});
    }
    finish(std::move(request), {});
}

// Notify through a message of our own, whose reply tells which daemon answered.
void send_clickable(std::unique_ptr<ShowRequest> request, GVariant* arguments) {
    GDBusConnection* bus = request->bus.get();
    listen_for_clicks(bus);
    auto message = GObjectPtr<GDBusMessage>::adopt(
        g_dbus_message_new_method_call(kBusName, kObjectPath, kInterface, "Notify"));
    g_dbus_message_set_body(message.get(), arguments);
    on_main_context([&] {
        g_dbus_connection_send_message_with_reply(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1,
                                                  nullptr, nullptr, on_clickable_answered, request.release());
    });
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* raw_error = nullptr;
    request->bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw_error));
    GErrorPtr error(raw_error);
    if (!request->bus) return finish(std::move(request), std::unexpected(error_text(error)));

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (request->clicked) {
        // The "default" action is a click on the notification itself; its label is rarely shown.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", request->app_name.c_str(), 0u, "",
                                        request->title.c_str(), request->body.c_str(), &actions, &hints, -1);
    GDBusConnection* bus = request->bus.get();
    if (request->clicked) return send_clickable(std::move(request), arguments);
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

void dispatch(std::unique_ptr<ShowRequest> request) {
    if (on_main_thread()) return start(std::move(request));
    // The main context can only be made this thread's default where it is owned.
    post_to_main([request = std::shared_ptr<ShowRequest>(std::move(request))] {
        start(std::make_unique<ShowRequest>(std::move(*request)));
    });
}

}  // namespace

std::expected<void, std::string> Notifier::initialize(Application& app) {
    app_name_ = app.context().configuration.identity.product_name;
    return {};
}

void Notifier::show(std::string_view title, std::string_view body, ShowDone done) {
    dispatch(std::make_unique<ShowRequest>(
        ShowRequest{app_name_, std::string(title), std::string(body), std::move(done), {}, {}}));
}

void Notifier::show_clickable(std::string_view title, std::string_view body, Clicked clicked, ShowDone done) {
    dispatch(std::make_unique<ShowRequest>(ShowRequest{
        app_name_, std::string(title), std::string(body), std::move(done), {}, std::move(clicked)}));
}

}  // namespace tavik::shell
