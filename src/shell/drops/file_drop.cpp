// Files dropped on a web view from another program, handed to the page.
#include "shell/drops/file_drop.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/main_thread.h"
#include "shell/drops/drop_scheme.h"
#include "shell/drops/drop_script.h"
#include "shell/drops/dropped_file.h"

namespace tavik::shell {

namespace {

// The script world of the drop script; pages cannot reach it.
constexpr const char* kWorld = "tavik-drop";
constexpr const char* kDataKey = "tavik-file-drop";
// The page script asks for every file at once, right after the drop; what is
// unread after this long (a page that hung) is closed.
constexpr auto kOfferLifetime = std::chrono::minutes(2);

// Targets only web content puts into a drag: a drag carrying one comes from a
// page in a browser, which may name any local file in its URI list.
constexpr const char* kWebContentTargets[] = {"text/html",
                                              "_NETSCAPE_URL",
                                              "text/x-moz-url",
                                              "text/x-moz-url-priv",
                                              "text/_moz_htmlcontext",
                                              "application/x-moz-custom-clipdata",
                                              "chromium/x-renderer-taint",
                                              "org.webkitgtk.WebKit.custom-pasteboard-data"};

bool offers_target(GdkDragContext* context, const char* name) {
    const GdkAtom atom = gdk_atom_intern_static_string(name);
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == atom) return true;
    }
    return false;
}

bool may_carry_files(GdkDragContext* context) {
    if (!offers_target(context, "text/uri-list")) return false;
    for (const char* marker : kWebContentTargets) {
        if (offers_target(context, marker)) return false;
    }
    return true;
}

// One drag over the view, from its first motion to its drop or leave.
struct Drag {
    enum class Kind {
        probing,  // its URI list is on its way
        files,    // local files: ours
        other,    // the engine's
    };
    GObjectPtr<GdkDragContext> context;  // held, so a later drag cannot reuse its address
    Kind kind = Kind::probing;
    unsigned serial = 0;
    std::vector<std::string> paths;  // at most kMaxDroppedFiles
    bool more = false;               // the source offered more than that
    nlohmann::json types;            // what the page sees while the pointer moves
    double x = 0, y = 0;
    guint time = 0;
    bool dropped = false;  // dropped before its URI list arrived
    bool asking = false;   // an "over" call is with the page
    bool ask_again = false;
    bool page_saw = false;
};

using OpenedFiles = std::vector<std::expected<DroppedFile, std::string>>;

class FileDrop : public std::enable_shared_from_this<FileDrop> {
public:
    FileDrop(WebKitWebView* view, std::shared_ptr<ShownPage> page, FileDropRule rule, TaskRuntime& runtime)
        : view_(view), page_(std::move(page)), rule_(std::move(rule)), runtime_(runtime) {}

    void connect();

private:
    static gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                        guint, guint time, gpointer self);
    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    Drag* drag_of(GdkDragContext* context) {
        return drag_ && drag_->context.get() == context ? &*drag_ : nullptr;
    }
    void begin(GdkDragContext* context, guint time);
    void received(Drag& drag, std::string_view uri_list);
    void moved(Drag& drag);
    void ask_page(Drag& drag);
    void left();
    void deliver(Drag drag);
    void offer(Drag drag, OpenedFiles opened);
    void cancel_leave();
    std::optional<std::string> receiving_origin() const;
    void call_page(const nlohmann::json& input, std::function<void(std::optional<bool>, const char*)> done);
    nlohmann::json point(const Drag& drag) const;

    WebKitWebView* view_;  // null once destroyed
    std::shared_ptr<ShownPage> page_;
    FileDropRule rule_;
    TaskRuntime& runtime_;
    std::optional<Drag> drag_;
    GObjectPtr<GdkDragContext> probing_;  // the drag whose URI list we asked for
    unsigned serials_ = 0;
    guint leave_source_ = 0;
};

void FileDrop::connect() {
    GtkWidget* widget = GTK_WIDGET(view_);
    // Before the engine's own handlers, which it connects to run last: a
    // motion or drop we take (returning TRUE) never reaches them.
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), this);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
}

void FileDrop::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<FileDrop*>(data);
    self->cancel_leave();
    self->drag_.reset();
    self->probing_ = {};
    self->view_ = nullptr;
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<FileDrop*>(data);
    // A drag that started in this process is the page's own.
    if (self->view_ == nullptr || gtk_drag_get_source_widget(context) != nullptr) return FALSE;
    self->cancel_leave();
    if (self->drag_of(context) == nullptr) self->begin(context, time);
    Drag& drag = *self->drag_;
    drag.x = x;
    drag.y = y;
    drag.time = time;
    switch (drag.kind) {
        case Drag::Kind::other:
            return FALSE;
        case Drag::Kind::probing:
            return TRUE;  // answered once the URI list is here
        case Drag::Kind::files:
            self->moved(drag);
            return TRUE;
    }
    return FALSE;
}

void FileDrop::begin(GdkDragContext* context, guint time) {
    drag_.emplace();
    drag_->context = GObjectPtr<GdkDragContext>::retain(context);
    drag_->serial = ++serials_;
    if (!may_carry_files(context)) {
        drag_->kind = Drag::Kind::other;
        return;
    }
    probing_ = drag_->context;
    gtk_drag_get_data(GTK_WIDGET(view_), context, gdk_atom_intern_static_string("text/uri-list"), time);
}

void FileDrop::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                       guint, guint, gpointer data) {
    auto* self = static_cast<FileDrop*>(data);
    if (self->probing_.get() != context) return;  // asked for by the engine
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self->probing_ = {};
    Drag* drag = self->drag_of(context);
    if (drag == nullptr) return;  // it left meanwhile
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    const std::string_view uri_list =
        bytes != nullptr && length > 0
            ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
            : std::string_view();
    guarded("file drop", [&] { self->received(*drag, uri_list); });
}

void FileDrop::received(Drag& drag, std::string_view uri_list) {
    drag.paths = local_paths(uri_list);
    if (drag.paths.size() > kMaxDroppedFiles) {
        drag.paths.resize(kMaxDroppedFiles);
        drag.more = true;
    }
    if (drag.paths.empty()) {
        drag.kind = Drag::Kind::other;
        if (drag.dropped) {
            gtk_drag_finish(drag.context.get(), FALSE, FALSE, drag.time);
            drag_.reset();
            return;
        }
        // The engine's from here on, as if it had just arrived.
        gboolean handled = FALSE;
        g_signal_emit_by_name(view_, "drag-motion", drag.context.get(), static_cast<gint>(drag.x),
                              static_cast<gint>(drag.y), drag.time, &handled);
        return;
    }
    drag.kind = Drag::Kind::files;
    // Before the drop the page learns how many items and of which types, as
    // browsers tell it, not their names: a drag that only passes over the
    // window on its way elsewhere is none of the page's business.
    drag.types = nlohmann::json::array();
    for (const auto& path : drag.paths) {
        GFreePtr<char> name(g_filename_display_basename(path.c_str()));
        drag.types.push_back(type_for_name(name.get()));
    }
    if (drag.dropped) {
        Drag dropped = std::move(drag);
        drag_.reset();
        deliver(std::move(dropped));
        return;
    }
    moved(drag);
}

std::optional<std::string> FileDrop::receiving_origin() const {
    if (view_ == nullptr || page_->view == nullptr) return std::nullopt;
    auto url = url::Url::parse(page_->committed.uri());
    if (!url || !rule_(*url)) return std::nullopt;
    return url->origin();
}

nlohmann::json FileDrop::point(const Drag& drag) const {
    const double zoom = webkit_web_view_get_zoom_level(view_);
    return {{"x", drag.x / zoom}, {"y", drag.y / zoom}};
}

void FileDrop::moved(Drag& drag) {
    if (!receiving_origin()) {
        gdk_drag_status(drag.context.get(), static_cast<GdkDragAction>(0), drag.time);
        return;
    }
    if (drag.asking) {
        drag.ask_again = true;
        return;
    }
    ask_page(drag);
}

// The page's answer becomes the drag's status: the pointer shows whether the
// element under it takes files, and a drop where none does is not made.
void FileDrop::ask_page(Drag& drag) {
    drag.asking = true;
    drag.page_saw = true;
    nlohmann::json input = point(drag);
    input["phase"] = "over";
    input["drag"] = drag.serial;
    input["types"] = drag.types;
    call_page(input,
              [self = shared_from_this(), serial = drag.serial](std::optional<bool> takes, const char*) {
                  Drag* now = self->drag_ && self->drag_->serial == serial ? &*self->drag_ : nullptr;
                  if (now == nullptr || self->view_ == nullptr) return;
                  now->asking = false;
                  const bool accepted = takes.value_or(false) && self->receiving_origin();
                  gdk_drag_status(now->context.get(),
                                  accepted ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), now->time);
                  if (std::exchange(now->ask_again, false)) self->moved(*now);
              });
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* self = static_cast<FileDrop*>(data);
    Drag* drag = self->drag_of(context);
    if (drag == nullptr) return;
    if (drag->kind != Drag::Kind::other) g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also says "leave" just before every drop, in the same turn of the
    // main loop: only a leave that no drop follows is one.
    self->cancel_leave();
    self->leave_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<FileDrop*>(data);
            self->leave_source_ = 0;
            guarded("file drop", [&] { self->left(); });
            return G_SOURCE_REMOVE;
        },
        self);
}

void FileDrop::left() {
    if (drag_ && drag_->page_saw && receiving_origin()) {
        nlohmann::json input = point(*drag_);
        input["phase"] = "leave";
        call_page(input, [](std::optional<bool>, const char*) {});
    }
    drag_.reset();
}

void FileDrop::cancel_leave() {
    if (leave_source_ != 0) g_source_remove(std::exchange(leave_source_, 0));
}

gboolean FileDrop::on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<FileDrop*>(data);
    Drag* drag = self->drag_of(context);
    if (drag == nullptr) return FALSE;
    self->cancel_leave();
    if (drag->kind == Drag::Kind::other) {
        self->drag_.reset();
        return FALSE;
    }
    drag->x = x;
    drag->y = y;
    drag->time = time;
    drag->dropped = true;
    if (drag->kind == Drag::Kind::files) {
        Drag dropped = std::move(*drag);
        self->drag_.reset();
        guarded("file drop", [&] { self->deliver(std::move(dropped)); });
    }
    return TRUE;
}

// The files are opened on a thread of their own: a path on a stalled network
// share or a hung FUSE mount may block its lookup for good, and the window
// must not wait with it. They are still opened once, right at the drop.
void FileDrop::deliver(Drag drag) {
    if (!receiving_origin()) {
        gtk_drag_finish(drag.context.get(), FALSE, FALSE, drag.time);
        return;
    }
    if (drag.more) {
        std::fprintf(stderr, "Tavik: only the first %zu dropped items are given to the page\n",
                     kMaxDroppedFiles);
    }
    auto held = std::make_shared<Drag>(std::move(drag));
    // Only moved-from copies of these die on the worker: the drag's context
    // and this object are released on the main thread.
    std::function<void(std::shared_ptr<OpenedFiles>)> done = [self = shared_from_this(),
                                                              held](std::shared_ptr<OpenedFiles> opened) {
        guarded("file drop", [&] { self->offer(std::move(*held), std::move(*opened)); });
    };
    auto started = runtime_.spawn_blocking([paths = held->paths, done]() mutable {
        auto opened = std::make_shared<OpenedFiles>();
        for (const auto& path : paths)
            opened->push_back(open_dropped_file(path));
        post_to_main([done = std::move(done), opened = std::move(opened)] { done(opened); });
    });
    if (!started) {
        std::fprintf(stderr, "Tavik: the dropped files are not read: %s\n", started.error().c_str());
        gtk_drag_finish(held->context.get(), FALSE, FALSE, held->time);
    }
}

void FileDrop::offer(Drag drag, OpenedFiles opened) {
    const auto origin = receiving_origin();
    std::vector<DroppedFile> files;
    nlohmann::json listed = nlohmann::json::array();
    for (std::size_t i = 0; i < opened.size(); ++i) {
        auto& file = opened[i];
        if (!file) {
            GFreePtr<char> name(g_filename_display_basename(drag.paths[i].c_str()));
            std::fprintf(stderr, "Tavik: the dropped item %s is left out: %s\n", name.get(),
                         file.error().c_str());
            continue;
        }
        listed.push_back({{"index", files.size()},
                          {"name", file->name},
                          {"type", file->type},
                          {"size", file->size},
                          {"modified", file->modified_ms}});
        files.push_back(std::move(*file));
    }
    if (!origin) files.clear();  // the page went elsewhere while the files were opened
    gtk_drag_finish(drag.context.get(), !files.empty(), FALSE, drag.time);
    if (view_ == nullptr) return;
    nlohmann::json input = point(drag);
    if (files.empty()) {
        if (drag.page_saw && origin) {
            input["phase"] = "leave";
            call_page(input, [](std::optional<bool>, const char*) {});
        }
        return;
    }
    const std::string token =
        drop_offers().offer({view_, *origin}, std::move(files), DropOffers::Clock::now() + kOfferLifetime);
    // Withdrawn when the page script is done, or at the latest when the offer expires.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, std::chrono::seconds(kOfferLifetime).count(),
        [](gpointer token) -> gboolean {
            drop_offers().withdraw(*static_cast<std::string*>(token));
            return G_SOURCE_REMOVE;
        },
        new std::string(token), [](gpointer token) { delete static_cast<std::string*>(token); });
    input["phase"] = "drop";
    input["origin"] = *origin;
    input["base"] = drop_base_uri(token);
    input["files"] = std::move(listed);
    call_page(input, [token](std::optional<bool>, const char* error) {
        drop_offers().withdraw(token);
        if (error != nullptr)
            std::fprintf(stderr, "Tavik: the page could not take the dropped files: %s\n", error);
    });
}

struct PageCall {
    std::function<void(std::optional<bool>, const char*)> done;
};

void FileDrop::call_page(const nlohmann::json& input,
                         std::function<void(std::optional<bool>, const char*)> done) {
    if (view_ == nullptr) return;
    const std::string text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "input", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_, drop_script.data(), static_cast<gssize>(drop_script.size()), g_variant_builder_end(&arguments),
        kWorld, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
            GError* raw = nullptr;
            auto value = GObjectPtr<JSCValue>::adopt(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
            GErrorPtr error(raw);
            guarded("file drop", [&] {
                if (error) {
                    call->done(std::nullopt, error->message);
                } else {
                    call->done(
                        value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get()),
                        nullptr);
                }
            });
        },
        new PageCall{std::move(done)});
}

}  // namespace

void accept_file_drops(WebKitWebView* view, std::shared_ptr<ShownPage> page, FileDropRule may_receive,
                       TaskRuntime& runtime) {
    register_drop_scheme(webkit_web_view_get_context(view));
    auto drop = std::make_shared<FileDrop>(view, std::move(page), std::move(may_receive), runtime);
    drop->connect();
    // The handlers' data lives as long as the view.
    g_object_set_data_full(G_OBJECT(view), kDataKey, new std::shared_ptr<FileDrop>(std::move(drop)),
                           [](gpointer data) { delete static_cast<std::shared_ptr<FileDrop>*>(data); });
}

}  // namespace tavik::shell
