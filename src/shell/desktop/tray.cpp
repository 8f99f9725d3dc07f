// The tray facility: its icon, menu and presence on the desktop.
#include "shell/desktop/tray.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <set>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"
#include "shell/desktop/status_notifier_item.h"
#include "shell/desktop/tray_presence.h"

namespace tavik::shell {

namespace {

// Large enough for any icon a desktop shows, small enough that a pixmap
// message stays far below the bus's limits.
constexpr std::uint32_t kMaxIconSide = 1024;

// Rejects an empty identifier and any image the tray could not show: a zero side, a side over
// 1024, or a buffer that is not exactly width × height × 4 RGBA bytes. Example: a 16 × 16 icon
// needs 1024 bytes, so 1020 or 1028 fails.
std::expected<void, std::string> check(const TrayIconAttributes& attributes) {
    if (attributes.id.empty()) return std::unexpected(std::string("a tray icon needs an identifier"));
    const config::RgbaIcon& icon = attributes.icon;
    // The product is taken in size_t; with both sides at most 1024 it is at most 4194304.
    if (icon.width == 0 || icon.height == 0 || icon.width > kMaxIconSide || icon.height > kMaxIconSide ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return std::unexpected(std::string("the tray icon's image is not a usable picture"));
    }
    return {};
}

}  // namespace

// Checks run in order (identifier, text, accelerator) and the first failure is returned; any
// accelerator is refused, even an empty string, since only its presence is tested.
std::expected<MenuEntry, std::string> MenuEntry::create(std::string id, std::string text, bool enabled,
                                                        std::optional<std::string> accelerator) {
    if (id.empty()) return std::unexpected(std::string("a menu entry needs an identifier"));
    if (text.empty()) return std::unexpected(std::string("a menu entry needs a text"));
    if (accelerator) return std::unexpected(std::string("tray menu entries take no accelerator"));
    return MenuEntry(std::move(id), std::move(text), enabled);
}

// The error names the first repeated identifier in entry order: for "a", "b", "a" it fails on the
// third entry with "a".
std::expected<Menu, std::string> Menu::create(std::vector<MenuEntry> entries) {
    if (entries.empty()) return std::unexpected(std::string("a menu needs at least one entry"));
    std::set<std::string> ids;
    for (const MenuEntry& entry : entries) {
        if (!ids.insert(entry.id()).second) {
            return std::unexpected("two menu entries have the identifier " + entry.id());
        }
    }
    return Menu(std::move(entries));
}

// Only zero sides or empty pixels are refused here; build_icon's check still compares the buffer
// size against the sides.
std::optional<config::RgbaIcon> default_window_icon() {
    config::RgbaIcon icon = config::default_icon();
    if (icon.width == 0 || icon.height == 0 || icon.rgba.empty()) return std::nullopt;
    return icon;
}

// Lives behind a shared_ptr owned by Tray; the listener lambdas and the GTK signal handlers hold
// raw pointers to it. app is set by initialize and attributes by build_icon, and the event methods
// dereference both, so events can arrive only after build_icon.
struct Tray::State {
    std::optional<AppHandle> app;
    std::optional<TrayIconAttributes> attributes;
    TrayPresence presence;
    std::unique_ptr<StatusNotifierItem> item;
    // The XEmbed icon, only while no StatusNotifierWatcher is on the bus.
    GObjectPtr<GtkStatusIcon> status_icon;
    GObjectPtr<GtkWidget> status_menu;
    // Set by shut_down so that a watcher change arriving later cannot re-create the XEmbed icon.
    bool stopped = false;
    // The release that ends a double click belongs to it, not to a new click.
    bool in_double_click = false;

    // A missing handler drops the event; a handler runs inside guarded with the application's
    // handle.
    void menu_event(std::string_view id) const {
        if (attributes->on_menu_event)
            guarded("tray menu event", [&] { attributes->on_menu_event(*app, id); });
    }
    void icon_event(const TrayIconEvent& event) const {
        if (attributes->on_icon_event)
            guarded("tray icon event", [&] { attributes->on_icon_event(*app, event); });
    }
    void follow_presence();
    void create_status_icon();
    void destroy_status_icon();
};

namespace {

// Buttons other than primary, middle and secondary give nothing, and the press and release
// handlers then swallow the event.
std::optional<MouseButton> button_of(const GdkEventButton* event) {
    switch (event->button) {
        case GDK_BUTTON_PRIMARY:
            return MouseButton::left;
        case GDK_BUTTON_MIDDLE:
            return MouseButton::middle;
        case GDK_BUTTON_SECONDARY:
            return MouseButton::right;
        default:
            return std::nullopt;
    }
}

// GDK reports a double click as press, release, press, 2BUTTON_PRESS, release; the owner sees
// click down, click up, click down, double_click down, and the last release is dropped by the flag
// set here. Triple presses are ignored.
gboolean on_status_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<Tray::State*>(data);
    auto button = button_of(event);
    if (!button) return TRUE;
    if (event->type == GDK_BUTTON_PRESS) {
        state->icon_event({TrayIconEvent::Kind::click, *button, ButtonState::down});
    } else if (event->type == GDK_2BUTTON_PRESS) {
        state->in_double_click = true;
        state->icon_event({TrayIconEvent::Kind::double_click, *button, ButtonState::down});
    }
    // Handled here: GtkStatusIcon's own activate and popup-menu stay quiet.
    return TRUE;
}

// The menu opens on the release, so the release is also seen as the end of a
// click rather than swallowed by the menu's pointer grab.
gboolean on_status_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<Tray::State*>(data);
    auto button = button_of(event);
    if (!button) return TRUE;
    // std::exchange clears the flag while testing it, so only the single release after a double
    // click is swallowed.
    if (std::exchange(state->in_double_click, false)) return TRUE;
    state->icon_event({TrayIconEvent::Kind::click, *button, ButtonState::up});
    // The right button always opens the menu, the left only when menu_on_left_click is set, the
    // middle never.
    const bool wants_menu = *button == MouseButton::right ||
                            (*button == MouseButton::left && state->attributes->menu_on_left_click);
    if (wants_menu && state->status_menu) {
        gtk_menu_popup_at_pointer(GTK_MENU(state->status_menu.get()), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
}

// Keeps the presence up to date as an X11 tray embeds the icon or goes away.
void on_status_embedded(GObject* icon, GParamSpec*, gpointer data) {
    auto* state = static_cast<Tray::State*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    state->presence.embedded(gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon)));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The identifier was stored on the item by create_status_icon and is freed with the item.
void on_status_menu_item(GtkMenuItem* item, gpointer data) {
    auto* state = static_cast<Tray::State*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavik-menu-id"));
    if (id != nullptr) state->menu_event(id);
}

// False on non-X11 displays and in builds without the X11 backend; there no XEmbed icon is made,
// so without a watcher present() stays false.
bool has_x11_display() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

}  // namespace

// Runs after every watcher change; the StatusNotifierItem stays in place either way, only the
// XEmbed icon is created or removed.
void Tray::State::follow_presence() {
    if (stopped) return;
    if (presence.wants_xembed()) {
        create_status_icon();
    } else {
        destroy_status_icon();
    }
}

// GtkStatusIcon is deprecated in GTK 3 but remains the XEmbed tray client of
// GTK 3, which is what X11 trays without a StatusNotifierWatcher speak.
void Tray::State::create_status_icon() {
    // A call while an icon already exists does nothing, so repeated watcher_vanished events make
    // no second icon.
    if (status_icon || !has_x11_display()) return;
    const config::RgbaIcon& icon = attributes->icon;
    // The pixels are constant data of the program, so the pixbuf borrows them.
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));

    auto* menu = gtk_menu_new();
    // ref_sink turns the floating reference into status_menu's own, since the menu has no parent
    // to hold it; destroy_status_icon destroys it explicitly.
    status_menu = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(menu)));
    for (const MenuEntry& entry : attributes->menu.entries()) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text().c_str());
        gtk_widget_set_sensitive(item, entry.enabled());
        g_object_set_data_full(G_OBJECT(item), "tavik-menu-id", g_strdup(entry.id().c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_status_menu_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // No gtk_status_icon_set_name: on an icon that exists it re-creates the
    // icon's window, which leaves GTK's resize bookkeeping one step off.
    status_icon = GObjectPtr<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    GtkStatusIcon* raw = status_icon.get();
    gtk_status_icon_set_title(raw, attributes->tooltip.c_str());
    gtk_status_icon_set_tooltip_text(raw, attributes->tooltip.c_str());
    g_signal_connect(raw, "button-press-event", G_CALLBACK(on_status_press), this);
    g_signal_connect(raw, "button-release-event", G_CALLBACK(on_status_release), this);
    g_signal_connect(raw, "notify::embedded", G_CALLBACK(on_status_embedded), this);
    // The signal reports only later changes, so the embedding as it stands now is read once here.
    presence.embedded(gtk_status_icon_is_embedded(raw));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The presence is cleared even when there is no icon, so present() never reports an old embedding.
// Handlers are disconnected before the icon is hidden and released, so none can reach this State
// afterwards.
void Tray::State::destroy_status_icon() {
    presence.embedded(false);
    if (status_icon) {
        g_signal_handlers_disconnect_by_data(status_icon.get(), this);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(status_icon.get(), FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        status_icon = {};
    }
    if (status_menu) {
        gtk_widget_destroy(status_menu.get());
        status_menu = {};
    }
}

Tray::Tray() : state_(std::make_shared<State>()) {}

Tray::~Tray() = default;

std::expected<void, std::string> Tray::initialize(Application& app) {
    state_->app = app.handle();
    return {};
}

// stopped comes first so that no watcher callback can bring an icon back; dropping the item takes
// it off the bus, and the flush sends the pending display requests before the application ends.
void Tray::shut_down() {
    State& state = *state_;
    state.stopped = true;
    state.item.reset();
    state.destroy_status_icon();
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

// Checks in order: running application, no icon yet, not stopping, valid attributes. The
// attributes are stored before the item is made because the item receives a reference to the
// stored copy and the callbacks read them.
std::expected<void, std::string> Tray::build_icon(TrayIconAttributes attributes) {
    if (!state_->app) return std::unexpected(std::string("the tray is not part of a running application"));
    if (state_->attributes) return std::unexpected(std::string("the tray icon exists already"));
    if (state_->stopped) return std::unexpected(std::string("the application is ending"));
    if (auto valid = check(attributes); !valid) return valid;
    state_->attributes.emplace(std::move(attributes));

    // The item's callbacks come from the main loop after this returns; the
    // state outlives the item, which it owns.
    State* state = state_.get();
    StatusNotifierItem::Listener listener{
        .icon_event = [state](const TrayIconEvent& event) { state->icon_event(event); },
        .menu_event = [state](std::string_view id) { state->menu_event(id); },
        .watcher_appeared =
            [state] {
                // The presence changes first so that follow_presence reads the new watcher state.
                state->presence.watcher_appeared();
                state->follow_presence();
            },
        .watcher_vanished =
            [state] {
                state->presence.watcher_vanished();
                state->follow_presence();
            },
        .item_registered = [state](bool accepted) { state->presence.item_registered(accepted); },
        .host_registered = [state](bool registered) { state->presence.host_registered(registered); },
    };
    // The item is made last; its first callbacks come from the main loop, after this returns.
    state_->item = std::make_unique<StatusNotifierItem>(*state_->attributes, std::move(listener));
    return {};
}

bool Tray::present() const {
    return state_->presence.present();
}

}  // namespace tavik::shell
