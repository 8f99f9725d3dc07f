#include "shell/single_instance.h"

#include <gdk/gdkwayland.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "shell/gobject_ptr.h"

namespace tavik::shell {

namespace {

// The platform-data keys. "cwd" is GLib's own; the two token keys are the ones
// GTK and newer GLib use for the same data.
constexpr const char* kArguments = "arguments";
constexpr const char* kWorkingDirectory = "cwd";
constexpr const char* kStartupId = "desktop-startup-id";
constexpr const char* kActivationToken = "activation-token";

constexpr std::size_t kMaxTokenLength = 1024;
// A name owner that vanished mid-registration (a copy that was just ending)
// is worth another try; a bus that refuses us is not worth many.
constexpr int kRegisterAttempts = 3;
constexpr int kReleaseTimeoutMs = 2000;

// A bytestring ("ay") as text, without the terminating NUL GLib adds.
std::string bytes_text(GVariant* value) {
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::optional<std::string> token_entry(GVariant* platform_data, const char* key) {
    GVariantPtr value(g_variant_lookup_value(platform_data, key, G_VARIANT_TYPE_STRING));
    if (!value) return std::nullopt;
    std::string token = g_variant_get_string(value.get(), nullptr);
    if (!is_usable_token(token)) return std::nullopt;
    return token;
}

std::optional<std::string> environment_token(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_usable_token(value)) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return split_command_line(contents);
}

// The one line the user gets when the guard cannot operate. Not GLib's log:
// this is a fact about the desktop, not a fault of the client.
void warn_unguarded(const std::string& why) {
    std::string line = why;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "Tavik: cannot make sure only one copy runs (%s); starting anyway\n", line.c_str());
    std::fflush(stderr);
}

// --- the GApplication underneath ---------------------------------------------

struct GuardApp {
    GApplication parent;
    SingleInstance* owner;
    // What the call being dispatched brought, between before_emit and after_emit.
    SecondLaunchNotice* pending;
};

struct GuardAppClass {
    GApplicationClass parent_class;
};

G_DEFINE_TYPE(GuardApp, guard_app, G_TYPE_APPLICATION)

GuardApp* as_guard(GApplication* application) {
    return G_TYPE_CHECK_INSTANCE_CAST(application, guard_app_get_type(), GuardApp);
}

void guard_app_init(GuardApp* self) {
    self->owner = nullptr;
    self->pending = nullptr;
}

void guard_app_finalize(GObject* object) {
    GuardApp* self = G_TYPE_CHECK_INSTANCE_CAST(object, guard_app_get_type(), GuardApp);
    delete self->pending;
    G_OBJECT_CLASS(guard_app_parent_class)->finalize(object);
}

// Second copy: what travels with the activation.
void guard_add_platform_data(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(guard_app_parent_class)->add_platform_data(application, builder);
    GuardApp* self = as_guard(application);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("aay"));
    for (const std::string& argument : own_arguments()) {
        g_variant_builder_add_value(
            &arguments, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argument.data(), argument.size(), 1));
    }
    g_variant_builder_add(builder, "{sv}", kArguments, g_variant_builder_end(&arguments));
    // The running copy needs the launcher's token to be allowed to take the
    // focus; GLib forwards neither of them for a plain GApplication.
    if (self->owner != nullptr && self->owner->startup_id()) {
        g_variant_builder_add(builder, "{sv}", kStartupId,
                              g_variant_new_string(self->owner->startup_id()->c_str()));
    }
    if (self->owner != nullptr && self->owner->activation_token()) {
        g_variant_builder_add(builder, "{sv}", kActivationToken,
                              g_variant_new_string(self->owner->activation_token()->c_str()));
    }
}

// Running copy: every call from the bus comes with platform data first.
void guard_before_emit(GApplication* application, GVariant* platform_data) {
    G_APPLICATION_CLASS(guard_app_parent_class)->before_emit(application, platform_data);
    GuardApp* self = as_guard(application);
    delete self->pending;
    self->pending = new SecondLaunchNotice(read_notice(platform_data));
}

void guard_after_emit(GApplication* application, GVariant* platform_data) {
    GuardApp* self = as_guard(application);
    delete std::exchange(self->pending, nullptr);
    G_APPLICATION_CLASS(guard_app_parent_class)->after_emit(application, platform_data);
}

// Our second copies activate. Calls to open files or to forward a command
// line GLib itself refuses for an application that does not declare them.
void guard_activate(GApplication* application) {
    GuardApp* self = as_guard(application);
    SecondLaunchNotice notice;
    if (self->pending != nullptr) notice = std::move(*self->pending);
    if (self->owner != nullptr) self->owner->hear(std::move(notice));
}

void guard_app_class_init(GuardAppClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = guard_app_finalize;
    GApplicationClass* application = G_APPLICATION_CLASS(klass);
    application->add_platform_data = guard_add_platform_data;
    application->before_emit = guard_before_emit;
    application->after_emit = guard_after_emit;
    application->activate = guard_activate;
}

GObjectPtr<GApplication> new_guard(const std::string& application_id, SingleInstance* owner) {
    auto guard = GObjectPtr<GApplication>::adopt(
        G_APPLICATION(g_object_new(guard_app_get_type(), "application-id", application_id.c_str(), "flags",
                                   G_APPLICATION_DEFAULT_FLAGS, nullptr)));
    as_guard(guard.get())->owner = owner;
    return guard;
}

// Whether the name has an owner that did not answer us (then trying again is
// no use) rather than one that was ending while we registered.
bool name_still_owned(const std::string& application_id) {
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return true;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", application_id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    if (!reply) return true;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

[[noreturn]] void hand_over_and_exit(GApplication* guard) {
    g_application_activate(guard);
    if (GDBusConnection* bus = g_application_get_dbus_connection(guard)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

SecondLaunchNotice read_notice(GVariant* platform_data) {
    SecondLaunchNotice notice;
    if (platform_data == nullptr || !g_variant_is_of_type(platform_data, G_VARIANT_TYPE_VARDICT))
        return notice;
    if (GVariantPtr arguments{g_variant_lookup_value(platform_data, kArguments, G_VARIANT_TYPE("aay"))}) {
        const gsize count = g_variant_n_children(arguments.get());
        notice.arguments.reserve(count);
        for (gsize i = 0; i < count; ++i) {
            GVariantPtr argument(g_variant_get_child_value(arguments.get(), i));
            notice.arguments.push_back(bytes_text(argument.get()));
        }
    }
    if (GVariantPtr cwd{
            g_variant_lookup_value(platform_data, kWorkingDirectory, G_VARIANT_TYPE_BYTESTRING)}) {
        notice.working_directory = bytes_text(cwd.get());
    }
    notice.startup_id = token_entry(platform_data, kStartupId);
    notice.activation_token = token_entry(platform_data, kActivationToken);
    return notice;
}

bool is_usable_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenLength) return false;
    for (char c : token) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

std::optional<std::uint32_t> startup_id_time(std::string_view startup_id) {
    const std::size_t at = startup_id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = startup_id.substr(at + 5);
    if (digits.empty()) return std::nullopt;
    std::uint32_t time = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return time;
}

std::vector<std::string> split_command_line(std::string_view contents) {
    std::vector<std::string> arguments;
    while (!contents.empty()) {
        const std::size_t end = contents.find('\0');
        arguments.emplace_back(contents.substr(0, end));
        if (end == std::string_view::npos) break;
        contents.remove_prefix(end + 1);
    }
    return arguments;
}

SingleInstance::SingleInstance(SecondLaunchCallback on_second_launch)
    : on_second_launch_(std::move(on_second_launch)),
      startup_id_(environment_token("DESKTOP_STARTUP_ID")),
      activation_token_(environment_token("XDG_ACTIVATION_TOKEN")) {}

std::expected<void, std::string> SingleInstance::initialize(Application& app) {
    const std::string& id = app.context().configuration.identity.application_id;
    if (!g_application_id_is_valid(id.c_str())) {
        warn_unguarded("\"" + id + "\" is not a valid application identifier");
        return {};
    }
    std::string failure;
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        GObjectPtr<GApplication> guard = new_guard(id, this);
        GError* raw_error = nullptr;
        const bool registered = g_application_register(guard.get(), nullptr, &raw_error);
        GErrorPtr error(raw_error);
        if (registered) {
            if (g_application_get_is_remote(guard.get())) hand_over_and_exit(guard.get());
            // GLib quietly runs without uniqueness when it finds no bus.
            if (g_application_get_dbus_connection(guard.get()) == nullptr) {
                warn_unguarded("no session bus");
                return {};
            }
            guard_ = std::move(guard);
            app_.emplace(app);
            return {};
        }
        failure = error ? error->message : "the session bus refused the name";
        if (name_still_owned(id)) break;
    }
    warn_unguarded(failure);
    return {};
}

void SingleInstance::shut_down() {
    if (!guard_) return;
    GDBusConnection* bus = g_application_get_dbus_connection(guard_.get());
    if (bus == nullptr) return;
    // Waits for the bus's answer: once it is in, the name is free for
    // whatever starts next (a restart of this very executable).
    const char* id = g_application_get_application_id(guard_.get());
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kReleaseTimeoutMs, nullptr,
        nullptr));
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
    // An exception must not unwind through GLib's C frames.
    try {
        on_second_launch_(app_->handle(), std::move(notice.arguments), std::move(notice.working_directory));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Tavik second launch failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "Tavik second launch failed: unknown exception\n");
    }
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
