// The tray icon as a StatusNotifierItem with a dbusmenu menu.
#include "shell/desktop/status_notifier_item.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "shell/base/c_callback.h"
#include "shell/base/gobject_ptr.h"

namespace tavik::shell {

namespace {

// The item is exported at kItemPath and its menu at kMenuPath. kWatcherName is the well-known name
// whose owner the item registers with.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// GDBus checks every incoming call and property access against this: unknown
// members, wrong argument types and writes are refused before our code runs.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Deleters so that GBytes and the parsed introspection data are released by unique_ptr.
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// An empty a(iiay) as a floating reference, for the caller or an enclosing variant to sink.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

GVariant* icon_pixmaps(const config::RgbaIcon& icon) {
    // The converted pixels go into the variant as they are: a megabyte for the
    // default icon, so no second copy is made even for a moment.
    auto* argb = new std::vector<std::uint8_t>(argb32_network_order(icon));
    // The GBytes owns the vector, and its free function deletes it when the last reference goes,
    // so argb is never deleted here.
    BytesPtr bytes(g_bytes_new_with_free_func(
        argb->data(), argb->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, argb));
    // The variant takes its own reference to bytes, so the pixels outlive BytesPtr dropping the
    // local one at return.
    GVariant* pixels = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // One pixmap entry: width and height as gint32, then the pixel bytes, with @ay inserting the
    // variant already built.
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon.width),
                          static_cast<gint32>(icon.height), pixels);
    return g_variant_builder_end(&builder);
}

// dbusmenu clients treat "_" as the mark of a mnemonic; entries are plain text.
std::string dbusmenu_label(const std::string& text) {
    // Each underscore is doubled: "a_b" becomes "a__b", which clients show as "a_b" instead of
    // marking b as a mnemonic.
    std::string label;
    for (char c : text) {
        label += c;
        if (c == '_') label += '_';
    }
    return label;
}

// User data for one menu item's signal: the entry's id and the callback that all items of the tree
// share.
struct ItemChoice {
    std::string id;
    std::shared_ptr<std::function<void(std::string_view)>> chosen;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* choice = static_cast<ItemChoice*>(data);
    // The callback runs inside guarded, labelled as a tray menu event.
    guarded("tray menu event", [&] { (*choice->chosen)(choice->id); });
}

}  // namespace

// Reorders each pixel from R,G,B,A to A,R,G,B, so the bytes 10,20,30,255 become 255,10,20,30. A
// trailing partial pixel is dropped: 10 input bytes give an 8-byte result.
std::vector<std::uint8_t> argb32_network_order(const config::RgbaIcon& icon) {
    std::vector<std::uint8_t> argb(icon.rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
    }
    return argb;
}

GObjectPtr<DbusmenuMenuitem> dbusmenu_tree(const Menu& menu,
                                           std::function<void(std::string_view id)> chosen) {
    // One heap copy of the callback, shared through every ItemChoice, so it lives until the last
    // item's handler is freed.
    auto shared = std::make_shared<std::function<void(std::string_view)>>(std::move(chosen));
    auto root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    // The tree is flat: each entry becomes a direct child of an unlabelled root, in the menu's
    // order.
    for (const MenuEntry& entry : menu.entries()) {
        auto item = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       dbusmenu_label(entry.text()).c_str());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        // Each ItemChoice is deleted by this destroy notify when the item's handler goes away.
        g_signal_connect_data(
            item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
            new ItemChoice{entry.id(), shared},
            [](gpointer data, GClosure*) { delete static_cast<ItemChoice*>(data); }, GConnectFlags{});
        dbusmenu_menuitem_child_append(root.get(), item.get());  // the parent takes its own reference
    }
    return root;
}

// Everything the bus callbacks need, owned by a shared_ptr in the item. The callbacks get only
// weak pointers, so after the item is destroyed they find nothing and return.
struct StatusNotifierItem::State {
    std::string id;
    std::string title;
    std::string tooltip;
    bool item_is_menu = true;
    GVariantPtr icon;  // a(iiay), built once: hosts ask for it at every registration
    Listener listener;

    // Passed to every asynchronous call and cancelled by the destructor.
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    NodeInfoPtr node;
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<DbusmenuMenuitem> menu_root;
    GObjectPtr<DbusmenuServer> menu_server;
    // Zero means that registration was never made; the destructor skips it then.
    guint object_id = 0;
    guint name_id = 0;
    guint watch_id = 0;
    guint signal_id = 0;
    std::string bus_name;
    // Set by on_name_acquired and cleared by on_name_lost; register_item waits for it.
    bool name_owned = false;
    // The unique name of the watcher's owner; empty while there is none.
    std::string watcher_owner;
    // Bumped at every change of watcher: answers to older calls are dropped.
    unsigned generation = 0;
};

namespace {

using State = StatusNotifierItem::State;
using WeakState = std::weak_ptr<State>;

// A heap weak_ptr usable as GLib user data; free_weak is its matching destroy notify.
gpointer weak(const std::shared_ptr<State>& state) {
    return new WeakState(state);
}

void free_weak(gpointer data) {
    delete static_cast<WeakState*>(data);
}

// Null once the item's State is gone.
std::shared_ptr<State> locked(gpointer data) {
    return static_cast<WeakState*>(data)->lock();
}

// An asynchronous call's context: which watcher it was made for.
struct Pending {
    WeakState state;
    // The State's generation at the moment the call was sent.
    unsigned generation;
};

void refresh_host(const std::shared_ptr<State>& state);

// Finishes a call made for a watcher: its reply (null on failure), and the
// state, or null when the item is gone or the call was for an earlier watcher.
std::shared_ptr<State> finish_call(GObject* bus, GAsyncResult* result, gpointer data, GVariantPtr& reply) {
    // Takes back the Pending allocated when the call was sent, so it is freed on every path,
    // cancellation included.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw_error = nullptr;
    // The reply is stored before the checks and the error is freed unread; callers treat a null
    // reply as failure.
    reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error));
    GErrorPtr error(raw_error);
    auto state = pending->state.lock();
    // A call sent at generation 3 whose watcher then vanished, leaving generation at 4, is dropped
    // here.
    if (!state || state->generation != pending->generation) return nullptr;
    return state;
}

// Reports the watcher's IsStatusNotifierHostRegistered property; a failed call or a value that is
// not a boolean counts as no host.
void on_host_read(GObject* bus, GAsyncResult* result, gpointer data) {
    GVariantPtr reply;
    auto state = finish_call(bus, result, data, reply);
    if (!state) return;
    bool registered = false;
    if (reply) {
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        GVariantPtr value(boxed);
        registered =
            g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
    }
    guarded("tray host check", [&] { state->listener.host_registered(registered); });
}

void refresh_host(const std::shared_ptr<State>& state) {
    // Sent to the watcher owner's unique name rather than the well-known name, and without
    // auto-start, so only the owner seen in on_watcher_appeared can answer.
    g_dbus_connection_call(state->bus.get(), state->watcher_owner.c_str(), kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           state->cancellable.get(), on_host_read, new Pending{state, state->generation});
}

// Reports whether registration worked, and on success checks at once whether a host is present.
void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GVariantPtr reply;
    auto state = finish_call(bus, result, data, reply);
    if (!state) return;
    guarded("tray registration", [&] { state->listener.item_registered(reply != nullptr); });
    if (reply) refresh_host(state);
}

// Registers once both the name is ours and a watcher is there, whichever
// comes last.
void register_item(const std::shared_ptr<State>& state) {
    if (!state->name_owned || state->watcher_owner.empty()) return;
    // The argument is the item's own well-known bus name.
    g_dbus_connection_call(state->bus.get(), state->watcher_owner.c_str(), kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", state->bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, state->cancellable.get(),
                           on_registered, new Pending{state, state->generation});
}

// Host changes matter only while a watcher is known; each one re-reads the property rather than
// relying on the signal alone.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant*, gpointer data) {
    auto state = locked(data);
    if (!state || state->watcher_owner.empty()) return;
    if (g_strcmp0(member, "StatusNotifierHostRegistered") == 0 ||
        g_strcmp0(member, "StatusNotifierHostUnregistered") == 0) {
        refresh_host(state);
    }
}

void forget_watcher(State& state) {
    // Bumping generation first invalidates every call still waiting on the old watcher.
    ++state.generation;
    state.watcher_owner.clear();
    // The subscription's weak user data is freed by free_weak on unsubscribe.
    if (state.signal_id != 0) g_dbus_connection_signal_unsubscribe(state.bus.get(), state.signal_id);
    state.signal_id = 0;
}

// owner is the watcher's unique name. Forgetting first covers a new owner appearing with no vanish
// in between: the old subscription and the calls in flight are dropped.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto state = locked(data);
    if (!state) return;
    forget_watcher(*state);
    state->watcher_owner = owner;
    // Only the watcher's owner itself speaks for it.
    state->signal_id = g_dbus_connection_signal_subscribe(state->bus.get(), owner, kWatcherInterface, nullptr,
                                                          kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_watcher_signal, weak(state), free_weak);
    // The listener hears of the watcher before registration is tried.
    guarded("tray watcher", [&] { state->listener.watcher_appeared(); });
    register_item(state);
}

// Nothing is retried here; register_item runs again when a watcher next appears.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto state = locked(data);
    if (!state) return;
    forget_watcher(*state);
    guarded("tray watcher", [&] { state->listener.watcher_vanished(); });
}

// On success, registration goes ahead at once if a watcher is already known.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto state = locked(data);
    if (!state) return;
    state->name_owned = true;
    register_item(state);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto state = locked(data);
    // A loss while the name was not owned, such as failing to get it at all under DO_NOT_QUEUE,
    // reports nothing.
    if (!state || !state->name_owned) return;
    state->name_owned = false;
    // The watcher drops an item whose name went; so do we.
    ++state->generation;
    guarded("tray registration", [&] { state->listener.item_registered(false); });
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    // The host gets an empty reply at once, before the state is checked, so every call is answered
    // even after the item is gone.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto state = locked(data);
    if (!state) return;
    std::optional<TrayIconEvent> event;
    // The host's activations are finished clicks; a scroll is no event of the icon.
    if (g_strcmp0(method, "Activate") == 0) {
        // Activate, SecondaryActivate and ContextMenu map to left, middle and right clicks
        // reported as button-up; the x and y arguments are not read.
        event = TrayIconEvent{TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up};
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
        event = TrayIconEvent{TrayIconEvent::Kind::click, MouseButton::middle, ButtonState::up};
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
        event = TrayIconEvent{TrayIconEvent::Kind::click, MouseButton::right, ButtonState::up};
    }
    // Scroll leaves event empty and reaches no listener.
    if (event) guarded("tray icon event", [&] { state->listener.icon_event(*event); });
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer data) {
    auto state = locked(data);
    // Once the item is gone, a property read fails with UnknownObject instead of returning stale
    // values.
    if (!state) {
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the item is gone");
        return nullptr;
    }
    std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(state->id.c_str());
    if (property == "Title") return g_variant_new_string(state->title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // A new reference to the icon built in the constructor, for GDBus to take over.
    if (property == "IconPixmap") return g_variant_ref(state->icon.get());
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
    // ToolTip: no icon name, an empty pixmap list, the tooltip text as title, and no description.
    if (property == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), state->tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(state->item_is_menu);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    // IconThemePath, IconName and the overlay, attention and movie names: none.
    return g_variant_new_string("");
}

// There is no set_property: the introspection marks every property read-only, so writes never
// reach this code.
const GDBusInterfaceVTable kItemVTable = {on_method_call, on_get_property, nullptr, {}};

// Runs once the session bus is reached; data is a weak State pointer, freed here.
void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakState> weak_state(static_cast<WeakState*>(data));
    GError* raw_error = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw_error));
    GErrorPtr error(raw_error);
    auto state = weak_state->lock();
    if (!state) return;
    // If there is no bus, or the object cannot be exported, the listener is told there is no
    // watcher and nothing more is set up.
    if (!bus) {
        guarded("tray watcher", [&] { state->listener.watcher_vanished(); });
        return;
    }
    state->bus = bus;
    GError* raw_register_error = nullptr;
    // interfaces[0] is the only interface in kIntrospection. The weak user data is freed when the
    // object is unregistered.
    state->object_id =
        g_dbus_connection_register_object(bus.get(), kItemPath, state->node->interfaces[0], &kItemVTable,
                                          weak(state), free_weak, &raw_register_error);
    GErrorPtr register_error(raw_register_error);
    if (state->object_id == 0) {
        guarded("tray watcher", [&] { state->listener.watcher_vanished(); });
        return;
    }
    // The menu server takes the same shared session connection, which exists by now.
    state->menu_server = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(state->menu_server.get(), state->menu_root.get());
    // With DO_NOT_QUEUE, on_name_lost runs instead of waiting in line when another connection
    // holds the name.
    state->name_id =
        g_bus_own_name_on_connection(bus.get(), state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     on_name_acquired, on_name_lost, weak(state), free_weak);
    // on_watcher_appeared runs now if a watcher already exists, and again at each change of owner.
    state->watch_id =
        g_bus_watch_name_on_connection(bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, weak(state), free_weak);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(const TrayIconAttributes& attributes, Listener listener)
    : state_(std::make_shared<State>()) {
    // Title and tooltip both come from attributes.tooltip.
    state_->id = attributes.id;
    state_->title = attributes.tooltip;
    state_->tooltip = attributes.tooltip;
    // A host that honours ItemIsMenu opens the menu on a primary click.
    state_->item_is_menu = attributes.menu_on_left_click;
    // ref_sink takes the floating variant, so State holds its reference.
    state_->icon.reset(g_variant_ref_sink(icon_pixmaps(attributes.icon)));
    state_->listener = std::move(listener);
    state_->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    // The conventional name of an item: the hosts' bridges and tools look for it.
    state_->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Menu choices also go through a weak pointer, so a click after destruction does nothing.
    auto chosen = [weak_state = WeakState(state_)](std::string_view id) {
        if (auto state = weak_state.lock()) state->listener.menu_event(id);
    };
    state_->menu_root = dbusmenu_tree(attributes.menu, chosen);
    // Nothing is exported until on_bus runs; the cancellable lets the destructor stop this call.
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable.get(), on_bus, weak(state_));
}

StatusNotifierItem::~StatusNotifierItem() {
    State& state = *state_;
    // Cancels every pending call made with the item's cancellable.
    g_cancellable_cancel(state.cancellable.get());
    // With no bus, nothing was registered and nothing needs undoing.
    if (!state.bus) return;
    GDBusConnection* bus = state.bus.get();
    // Drops the watcher signal subscription and invalidates the calls in flight.
    forget_watcher(state);
    if (state.watch_id != 0) g_bus_unwatch_name(state.watch_id);
    // The object goes before the name, so a host that looks again on the
    // name's change finds nothing left.
    if (state.object_id != 0) g_dbus_connection_unregister_object(bus, state.object_id);
    // Released after the item object is unregistered and before the name is given up.
    state.menu_server = {};
    if (state.name_id != 0) g_bus_unown_name(state.name_id);
    // Blocks until the outgoing messages are written, so they reach the bus even if the process
    // exits next.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace tavik::shell
