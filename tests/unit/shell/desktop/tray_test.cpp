/*
 * Checks the pure parts of the tray. argb32_network_order reorders icon pixels. MenuEntry::create
 * and Menu::create refuse entries a tray cannot show or distinguish, and dbusmenu_tree turns a
 * Menu into dbusmenu items whose activation reports the entry's identifier. TrayPresence decides
 * from watcher, registration, host and XEmbed events whether the icon is shown and whether XEmbed
 * is wanted. menu_of and children are helpers that build a valid menu and list a root's direct
 * child items in order.
 */
#include <gtest/gtest.h>
#include <libdbusmenu-glib/menuitem.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/desktop/status_notifier_item.h"
#include "shell/desktop/tray.h"
#include "shell/desktop/tray_presence.h"

using tavik::shell::argb32_network_order;
using tavik::shell::dbusmenu_tree;
using tavik::shell::Menu;
using tavik::shell::MenuEntry;
using tavik::shell::TrayPresence;

namespace {

// Dereferences the creation results, so it is only for entries known to be valid; every entry gets
// the same enabled flag.
Menu menu_of(std::vector<std::pair<std::string, std::string>> entries, bool enabled = true) {
    std::vector<MenuEntry> made;
    for (auto& [id, text] : entries)
        made.push_back(*MenuEntry::create(id, text, enabled));
    return *Menu::create(std::move(made));
}

std::vector<DbusmenuMenuitem*> children(DbusmenuMenuitem* root) {
    std::vector<DbusmenuMenuitem*> items;
    for (GList* node = dbusmenu_menuitem_get_children(root); node != nullptr; node = node->next)
        items.push_back(DBUSMENU_MENUITEM(node->data));
    return items;
}

}  // namespace

TEST(TrayIconPixels, RgbaBecomesArgbInNetworkByteOrder) {
    // Two pixels: a translucent grey-blue and a fully transparent magenta.
    const std::vector<std::uint8_t> rgba = {0x11, 0x22, 0x33, 0x44, 0xff, 0x00, 0x80, 0x00};
    // Width 2 and height 1 give 2 * 1 * 4 = 8 bytes.
    const tavik::config::RgbaIcon icon{2, 1, rgba};
    // Each pixel's alpha byte moves to the front: 11 22 33 44 becomes 44 11 22 33, and ff 00 80 00
    // becomes 00 ff 00 80.
    EXPECT_EQ(argb32_network_order(icon),
              (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0x00, 0xff, 0x00, 0x80}));
}

TEST(TrayMenu, EntriesAndMenusRefuseWhatATrayCannotShowOrTellApart) {
    EXPECT_FALSE(MenuEntry::create("", "Open", true));
    EXPECT_FALSE(MenuEntry::create("show", "", true));
    // A shortcut is refused, and so are an empty identifier, empty text and a menu with no
    // entries.
    EXPECT_FALSE(MenuEntry::create("show", "Open", true, "Ctrl+O"));
    EXPECT_FALSE(Menu::create({}));
    // The identifiers match while the texts differ, so a click could not tell the two entries
    // apart; the menu is refused.
    std::vector<MenuEntry> twins{*MenuEntry::create("show", "Open", true),
                                 *MenuEntry::create("show", "Other", true)};
    EXPECT_FALSE(Menu::create(std::move(twins)));
}

TEST(TrayMenu, DbusmenuItemsKeepOrderAndTextAndReportTheirIdentifierWhenClicked) {
    std::vector<std::string> chosen;
    auto root = dbusmenu_tree(menu_of({{"show", "Open Tavik"}, {"quit", "Quit_Tavik"}}),
                              [&](std::string_view id) { chosen.emplace_back(id); });
    auto items = children(root.get());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_STREQ(dbusmenu_menuitem_property_get(items[0], DBUSMENU_MENUITEM_PROP_LABEL), "Open Tavik");
    // An underscore is text, not a mnemonic mark.
    EXPECT_STREQ(dbusmenu_menuitem_property_get(items[1], DBUSMENU_MENUITEM_PROP_LABEL), "Quit__Tavik");
    for (auto* item : items) {
        EXPECT_TRUE(dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED));
        EXPECT_TRUE(dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE));
        // No shortcut property is exported, matching the refusal of shortcuts at creation.
        EXPECT_FALSE(dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_SHORTCUT));
    }

    // Sinking takes ownership of the floating reference, so the single unref after the events
    // frees it.
    GVariant* nothing = g_variant_ref_sink(g_variant_new_int32(0));
    // Only a click is a choice; opening and closing are not.
    dbusmenu_menuitem_handle_event(items[0], DBUSMENU_MENUITEM_EVENT_OPENED, nothing, 0);
    dbusmenu_menuitem_handle_event(items[1], DBUSMENU_MENUITEM_EVENT_ACTIVATED, nothing, 0);
    dbusmenu_menuitem_handle_event(items[0], DBUSMENU_MENUITEM_EVENT_ACTIVATED, nothing, 0);
    // The root itself is no entry, so activating it adds nothing, and `chosen` keeps click order:
    // quit, then show.
    dbusmenu_menuitem_handle_event(root.get(), DBUSMENU_MENUITEM_EVENT_ACTIVATED, nothing, 0);
    g_variant_unref(nothing);
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
}

TEST(TrayMenu, DisabledEntriesAreExportedDisabled) {
    auto root = dbusmenu_tree(menu_of({{"show", "Open Tavik"}}, false), [](std::string_view) {});
    auto items = children(root.get());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(dbusmenu_menuitem_property_get_bool(items[0], DBUSMENU_MENUITEM_PROP_ENABLED));
}

// The tray counts only while something on the desktop shows the icon.
TEST(TrayPresence, FollowsWatcherRegistrationHostAndXembed) {
    // Each step stands for one TrayPresence call, applied in the order listed in the case.
    enum Step { watcher_up, watcher_down, registered, refused, host_up, host_down, embedded, unembedded };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool present;
        bool wants_xembed;
    };
    // A case is present only when the current watcher has both accepted the registration and
    // reported a host, in either order. A new watcher_up drops the earlier registration and host,
    // while answers arriving after watcher_down are ignored. XEmbed is wanted only while no
    // watcher is up, and embedding counts only then.
    const std::vector<Case> cases = {
        {"nothing on the desktop", {}, false, true},
        {"watcher without a host", {watcher_up, registered, host_down}, false, false},
        {"host but the item was refused", {watcher_up, refused, host_up}, false, false},
        {"registered item and a host", {watcher_up, registered, host_up}, true, false},
        {"host announced before the registration answer", {watcher_up, host_up, registered}, true, false},
        {"the host leaves", {watcher_up, registered, host_up, host_down}, false, false},
        {"the watcher leaves", {watcher_up, registered, host_up, watcher_down}, false, true},
        {"a new watcher needs a new registration",
         {watcher_up, registered, host_up, watcher_up},
         false,
         false},
        {"a new watcher, registered again",
         {watcher_up, registered, host_up, watcher_up, registered, host_up},
         true,
         false},
        {"late answers of a gone watcher", {watcher_up, watcher_down, registered, host_up}, false, true},
        {"an XEmbed tray without a watcher", {embedded}, true, true},
        {"the XEmbed tray goes", {embedded, unembedded}, false, true},
        {"a watcher without host outranks an XEmbed tray", {embedded, watcher_up, registered}, false, false},
    };
    // Each case starts from a fresh TrayPresence, so no state carries over between cases.
    for (const Case& c : cases) {
        TrayPresence presence;
        for (Step step : c.steps) {
            switch (step) {
                case watcher_up:
                    presence.watcher_appeared();
                    break;
                case watcher_down:
                    presence.watcher_vanished();
                    break;
                case registered:
                    presence.item_registered(true);
                    break;
                case refused:
                    presence.item_registered(false);
                    break;
                case host_up:
                    presence.host_registered(true);
                    break;
                case host_down:
                    presence.host_registered(false);
                    break;
                case embedded:
                    presence.embedded(true);
                    break;
                case unembedded:
                    presence.embedded(false);
                    break;
            }
        }
        EXPECT_EQ(presence.present(), c.present) << c.name;
        EXPECT_EQ(presence.wants_xembed(), c.wants_xembed) << c.name;
    }
}
