// Files dropped on a web view from another program, handed to the page.
#include "shell/drops/file_drop.h"

#include <unistd.h>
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
#include "shell/drops/drop_workers.h"
#include "shell/drops/dropped_file.h"

namespace tavik::shell {

namespace {

// The script world of the drop script; pages cannot reach it.
constexpr const char* kWorld = "tavik-drop";
constexpr const char* kDataKey = "tavik-file-drop";
// The page script asks for every file right after the drop; what is unread
// after this long (a page that hung, a disk crawling) is closed. Long enough
// for the largest drop on a slow or busy machine: two files of 1 GiB read
// through the page took over three minutes on two cores.
constexpr auto kOfferLifetime = std::chrono::minutes(10);
// Opening the items of a drop: what has not answered by then is left out.
constexpr auto kOpenTime = std::chrono::seconds(10);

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

// A drop offered to the page, until the drag source is told how it went.
struct Delivery {
    GObjectPtr<GdkDragContext> context;
    guint time = 0;
    std::string token;
    std::vector<std::string> names;  // of the files offered, by index
    bool every_item = true;          // none was left out before the page was offered the rest
    guint timer = 0;
    bool settled = false;
};

class FileDrop : public std::enable_shared_from_this<FileDrop> {
public:
    FileDrop(WebKitWebView* view, std::shared_ptr<ShownPage> page, FileDropRule rule)
        : view_(view), page_(std::move(page)), rule_(std::move(rule)) {}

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
    static void settle(Delivery& delivery, const nlohmann::json* answer, const char* error);
    static void left_out(const std::string& name, const std::string& why);
    void cancel_leave();
    std::optional<std::string> receiving_origin() const;
    void call_page(const nlohmann::json& input, std::function<void(const nlohmann::json&, const char*)> done);
    nlohmann::json point(const Drag& drag) const;

    WebKitWebView* view_;  // null once destroyed
    std::shared_ptr<ShownPage> page_;
    FileDropRule rule_;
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
              [self = shared_from_this(), serial = drag.serial](const nlohmann::json& takes, const char*) {
                  Drag* now = self->drag_ && self->drag_->serial == serial ? &*self->drag_ : nullptr;
                  if (now == nullptr || self->view_ == nullptr) return;
                  now->asking = false;
                  const bool accepted = takes.is_boolean() && takes.get<bool>() && self->receiving_origin();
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
        call_page(input, [](const nlohmann::json&, const char*) {});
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

// The files are opened on the room's own threads, a folder's one after the
// other, folders side by side (drop_workers.h): a path on a stalled network
// share or a hung FUSE mount may block for good, and neither the window nor
// the rest of the drop nor a later drop must wait with it. They are still
// opened once, right at the drop.
void FileDrop::deliver(Drag drag) {
    if (!receiving_origin()) {
        gtk_drag_finish(drag.context.get(), FALSE, FALSE, drag.time);
        return;
    }
    if (drag.more) {
        std::fprintf(stderr, "Tavik: only the first %zu dropped items are given to the page\n",
                     kMaxDroppedFiles);
    }
    struct Opening {
        Drag drag;
        OpenedFiles opened;
        std::size_t waiting = 0;
    };
    auto opening = std::make_shared<Opening>();
    opening->drag = std::move(drag);
    opening->waiting = opening->drag.paths.size();
    for (std::size_t i = 0; i < opening->waiting; ++i)
        opening->opened.emplace_back(std::unexpected(std::string()));
    const auto deadline = DropWorkers::Clock::now() + kOpenTime;
    for (std::size_t i = 0; i < opening->drag.paths.size(); ++i) {
        const std::string& path = opening->drag.paths[i];
        GFreePtr<char> folder(g_path_get_dirname(path.c_str()));
        // Written by the worker; read here only once it is done with it.
        auto slot = std::make_shared<std::expected<DroppedFile, std::string>>(
            std::unexpected(std::string("cannot open it")));
        drop_workers().run(
            std::string("folder ") + folder.get(), deadline,
            [slot, path] { *slot = open_dropped_file(path); },
            [self = shared_from_this(), opening, slot, i](DropWorkers::Outcome outcome) {
                opening->opened[i] = outcome == DropWorkers::Outcome::done
                                         ? std::move(*slot)
                                         : std::unexpected(given_up_because(outcome, "folder"));
                if (--opening->waiting > 0) return;
                guarded("file drop",
                        [&] { self->offer(std::move(opening->drag), std::move(opening->opened)); });
            });
    }
}

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// What the engine can keep of a drop now (dropped_file.h).
std::uint64_t memory_for_drops_now() {
    gchar* text = nullptr;
    if (g_file_get_contents("/proc/meminfo", &text, nullptr, nullptr)) {
        GFreePtr<char> owned(text);
        if (auto room = memory_for_drops(owned.get())) return *room;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2
                                 : 0;
}

guint after(std::chrono::milliseconds wait, std::function<void()> work) {
    using Work = std::function<void()>;
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
            guarded("file drop", [&] { (*static_cast<Work*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

void FileDrop::offer(Drag drag, OpenedFiles opened) {
    const auto origin = receiving_origin();
    std::vector<DroppedFile> files;
    auto delivery = std::make_shared<Delivery>();
    delivery->every_item = !drag.more;
    nlohmann::json listed = nlohmann::json::array();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        auto& file = opened[i];
        if (!file) {
            GFreePtr<char> name(g_filename_display_basename(drag.paths[i].c_str()));
            left_out(name.get(), file.error());
            delivery->every_item = false;
            continue;
        }
        listed.push_back({{"index", files.size()},
                          {"name", file->name},
                          {"type", file->type},
                          {"size", file->size},
                          {"modified", file->modified_ms}});
        delivery->names.push_back(file->name);
        total += file->size;
        files.push_back(std::move(*file));
    }
    if (!files.empty() && origin) {
        // The engine keeps what the page holds in memory: a drop too large for
        // it is refused whole, rather than have the engine fail half-way.
        const std::uint64_t room = memory_for_drops_now();
        if (total > room) {
            std::fprintf(stderr,
                         "Tavik: the dropped files are not given to the page: together they are %s, more "
                         "than the free memory can hold now (%s)\n",
                         mebibytes(total).c_str(), mebibytes(room).c_str());
            files.clear();
        }
    }
    if (!origin) files.clear();  // the page went elsewhere while the files were opened
    nlohmann::json input = point(drag);
    if (files.empty() || view_ == nullptr) {
        gtk_drag_finish(drag.context.get(), FALSE, FALSE, drag.time);
        if (drag.page_saw && origin && view_ != nullptr) {
            input["phase"] = "leave";
            call_page(input, [](const nlohmann::json&, const char*) {});
        }
        return;
    }
    delivery->context = drag.context;
    delivery->time = drag.time;
    delivery->token =
        drop_offers().offer({view_, *origin}, std::move(files), DropOffers::Clock::now() + kOfferLifetime);
    // Ended when the page script is done, or at the latest when the offer expires.
    delivery->timer = after(kOfferLifetime, [delivery] {
        delivery->timer = 0;
        settle(*delivery, nullptr, "it took longer than ten minutes");
    });
    input["phase"] = "drop";
    input["origin"] = *origin;
    input["base"] = drop_base_uri(delivery->token);
    input["piece"] = kDropPieceSize;
    input["files"] = std::move(listed);
    call_page(input, [delivery](const nlohmann::json& answer, const char* error) {
        settle(*delivery, &answer, error);
    });
}

// The drag source gets one answer for the whole drop, not one per item: it
// is told of success only when the page took every dropped item, whole. An
// item left out, whether at the drop (a folder, a stalled disk) or while the
// page read it (a file cut short), must not pass for delivered, even though
// the others were.
void FileDrop::settle(Delivery& delivery, const nlohmann::json* answer, const char* error) {
    if (std::exchange(delivery.settled, true)) return;
    if (delivery.timer != 0) g_source_remove(std::exchange(delivery.timer, 0));
    auto missing = drop_offers().close(delivery.token);
    bool taken = false;
    if (answer != nullptr && answer->is_object()) {
        taken = answer->value("taken", false);
        if (auto indices = answer->find("missing"); indices != answer->end() && indices->is_array()) {
            for (const auto& index : *indices) {
                if (index.is_number_unsigned()) missing.try_emplace(index.get<std::size_t>(), std::string());
            }
        }
    }
    if (error != nullptr)
        std::fprintf(stderr, "Tavik: the page could not take the dropped files: %s\n", error);
    for (const auto& [index, why] : missing) {
        if (index < delivery.names.size())
            left_out(delivery.names[index], why.empty() ? "the page could not read it" : why);
    }
    gtk_drag_finish(delivery.context.get(), taken && missing.empty() && delivery.every_item, FALSE,
                    delivery.time);
}

void FileDrop::left_out(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "Tavik: the dropped item %s is left out: %s\n", name.c_str(), why.c_str());
}

struct PageCall {
    std::function<void(const nlohmann::json&, const char*)> done;
};

// The script answers a boolean, or a JSON text for a drop.
void FileDrop::call_page(const nlohmann::json& input,
                         std::function<void(const nlohmann::json&, const char*)> done) {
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
                nlohmann::json answer;
                if (value && jsc_value_is_boolean(value.get())) {
                    answer = static_cast<bool>(jsc_value_to_boolean(value.get()));
                } else if (value && jsc_value_is_string(value.get())) {
                    GFreePtr<char> json(jsc_value_to_string(value.get()));
                    answer = nlohmann::json::parse(json.get(), nullptr, false);
                }
                call->done(answer, error ? error->message : nullptr);
            });
        },
        new PageCall{std::move(done)});
}

}  // namespace

void accept_file_drops(WebKitWebView* view, std::shared_ptr<ShownPage> page, FileDropRule may_receive) {
    register_drop_scheme(webkit_web_view_get_context(view));
    auto drop = std::make_shared<FileDrop>(view, std::move(page), std::move(may_receive));
    drop->connect();
    // The handlers' data lives as long as the view.
    g_object_set_data_full(G_OBJECT(view), kDataKey, new std::shared_ptr<FileDrop>(std::move(drop)),
                           [](gpointer data) { delete static_cast<std::shared_ptr<FileDrop>*>(data); });
}

}  // namespace tavik::shell
