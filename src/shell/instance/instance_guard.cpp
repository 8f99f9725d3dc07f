// The single-instance guard: one running copy per user, on the session bus.
#include "shell/instance/instance_guard.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

// A name owner that vanished mid-registration (a copy that was just ending)
// is worth another try; a bus that refuses us is not worth many.
constexpr int kRegisterAttempts = 3;
constexpr int kReleaseTimeoutMs = 2000;
// How long a second start waits for the running copy to answer. A copy that
// is busy starting answers within this; past it, it is stopped or hung, and
// a second client on the same profile would put the profile's data at risk.
constexpr auto kAnswerWait = std::chrono::seconds(5);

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

// Cancels a registration that takes longer than kAnswerWait. GLib waits for
// the running copy's answer as long as D-Bus lets a call wait (25 seconds)
// and offers no shorter time-out, only a cancellable.
class RegistrationDeadline {
public:
    RegistrationDeadline() : cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
        try {
            thread_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            // No thread: the registration waits as long as GLib does.
        }
    }
    ~RegistrationDeadline() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        woken_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    RegistrationDeadline(const RegistrationDeadline&) = delete;
    RegistrationDeadline& operator=(const RegistrationDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (!woken_.wait_for(lock, kAnswerWait, [this] { return finished_; }))
            g_cancellable_cancel(cancellable_.get());
    }

    GObjectPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool finished_ = false;
    std::thread thread_;
};

// The running copy holds the name but did not answer in time: a second
// client must not start on its profile, and this start cannot hand over.
[[noreturn]] void fail_unanswered() {
    std::fprintf(stderr,
                 "Tavik: Tavik is already running but does not answer; close it or wait for it, "
                 "then start Tavik again\n");
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// --- the GApplication underneath ---------------------------------------------

struct GuardApp {
    GApplication parent;
    InstanceGuard::Listener* listener;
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
    self->listener = nullptr;
    self->pending = nullptr;
}

void guard_app_finalize(GObject* object) {
    GuardApp* self = G_TYPE_CHECK_INSTANCE_CAST(object, guard_app_get_type(), GuardApp);
    delete self->pending;
    delete self->listener;
    G_OBJECT_CLASS(guard_app_parent_class)->finalize(object);
}

// Second copy: what travels with the activation.
void guard_add_platform_data(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(guard_app_parent_class)->add_platform_data(application, builder);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("aay"));
    for (const std::string& argument : own_arguments()) {
        g_variant_builder_add_value(
            &arguments, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argument.data(), argument.size(), 1));
    }
    g_variant_builder_add(builder, "{sv}", kNoticeArguments, g_variant_builder_end(&arguments));
    // The running copy needs the launcher's token to be allowed to take the
    // focus; GLib forwards neither of them for a plain GApplication.
    if (auto startup_id = environment_token("DESKTOP_STARTUP_ID")) {
        g_variant_builder_add(builder, "{sv}", kNoticeStartupId, g_variant_new_string(startup_id->c_str()));
    }
    if (auto token = environment_token("XDG_ACTIVATION_TOKEN")) {
        g_variant_builder_add(builder, "{sv}", kNoticeActivationToken, g_variant_new_string(token->c_str()));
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
    if (self->listener != nullptr && *self->listener) {
        guarded("second launch", [&] { (*self->listener)(std::move(notice)); });
    }
}

void guard_app_class_init(GuardAppClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = guard_app_finalize;
    GApplicationClass* application = G_APPLICATION_CLASS(klass);
    application->add_platform_data = guard_add_platform_data;
    application->before_emit = guard_before_emit;
    application->after_emit = guard_after_emit;
    application->activate = guard_activate;
}

GObjectPtr<GApplication> new_guard(const std::string& application_id) {
    return GObjectPtr<GApplication>::adopt(
        G_APPLICATION(g_object_new(guard_app_get_type(), "application-id", application_id.c_str(), "flags",
                                   G_APPLICATION_DEFAULT_FLAGS, nullptr)));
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

class BusGuard final : public InstanceGuard {
public:
    explicit BusGuard(GObjectPtr<GApplication> application) : application_(std::move(application)) {}

    void listen(Listener listener) override {
        GuardApp* self = as_guard(application_.get());
        delete self->listener;
        self->listener = new Listener(std::move(listener));
    }

    void release() override {
        GDBusConnection* bus = g_application_get_dbus_connection(application_.get());
        if (bus == nullptr) return;
        const char* id = g_application_get_application_id(application_.get());
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kReleaseTimeoutMs,
            nullptr, nullptr));
    }

private:
    GObjectPtr<GApplication> application_;
};

}  // namespace

std::unique_ptr<InstanceGuard> guard_single_instance(const std::string& application_id) {
    if (!g_application_id_is_valid(application_id.c_str())) {
        warn_unguarded("\"" + application_id + "\" is not a valid application identifier");
        return nullptr;
    }
    std::string failure;
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        GObjectPtr<GApplication> guard = new_guard(application_id);
        GError* raw_error = nullptr;
        bool registered = false;
        {
            RegistrationDeadline deadline;
            registered = g_application_register(guard.get(), deadline.cancellable(), &raw_error);
        }
        GErrorPtr error(raw_error);
        if (registered) {
            if (g_application_get_is_remote(guard.get())) hand_over_and_exit(guard.get());
            // GLib quietly runs without uniqueness when it finds no bus.
            if (g_application_get_dbus_connection(guard.get()) == nullptr) {
                warn_unguarded("no session bus");
                return nullptr;
            }
            return std::make_unique<BusGuard>(std::move(guard));
        }
        failure = error ? error->message : "the session bus refused the name";
        // An owner that went while it was asked (a copy starting itself again
        // in its own place) leaves the name to its successor: ask again.
        if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            continue;
        }
        const bool unanswered = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                                g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        if (name_still_owned(application_id)) {
            if (unanswered) fail_unanswered();
            break;
        }
    }
    warn_unguarded(failure);
    return nullptr;
}

}  // namespace tavik::shell
