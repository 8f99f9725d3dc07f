// The tray facility: one icon with a menu in the desktop's notification area.
//
// The icon reaches the desktop as a StatusNotifierItem on the session bus
// (its menu exported over com.canonical.dbusmenu) while a
// StatusNotifierWatcher is there, and as an XEmbed icon (GtkStatusIcon) on an
// X11 desktop that has a system tray but no watcher. Everything here runs on
// the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/default_icon.h"
#include "shell/app/application.h"

namespace tavik::shell {

// One plain text entry of a tray menu.
class MenuEntry {
public:
    // Fails on an empty identifier or text, or on any accelerator: a tray menu
    // lives outside the window, where no key reaches it.
    static std::expected<MenuEntry, std::string> create(
        std::string id, std::string text, bool enabled,
        std::optional<std::string> accelerator = std::nullopt);

    const std::string& id() const { return id_; }
    const std::string& text() const { return text_; }
    bool enabled() const { return enabled_; }

private:
    MenuEntry(std::string id, std::string text, bool enabled)
        : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
    std::string id_;
    std::string text_;
    bool enabled_;
};

class Menu {
public:
    // The entries in the order shown; fails when there are none or two share
    // an identifier (a menu event could not tell them apart).
    static std::expected<Menu, std::string> create(std::vector<MenuEntry> entries);

    const std::vector<MenuEntry>& entries() const { return entries_; }

private:
    explicit Menu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
    std::vector<MenuEntry> entries_;
};

enum class MouseButton { left, middle, right };
enum class ButtonState { down, up };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind;
    // For clicks and double clicks.
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
};

using MenuEventHandler = std::function<void(const AppHandle&, std::string_view id)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconAttributes {
    std::string id;
    // The pixels must outlive the application; the default window icon's are
    // constant data of the program.
    config::RgbaIcon icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_icon_event;
};

// The application's default window icon, or none when the build has none.
std::optional<config::RgbaIcon> default_window_icon();

class Tray : public Service {
public:
    Tray();
    ~Tray() override;

    std::expected<void, std::string> initialize(Application& app) override;
    // Removes the icon from the desktop.
    void shut_down() override;

    // Builds the one tray icon and keeps it until the application ends. Main
    // thread. Fails on invalid attributes or when an icon exists already;
    // succeeds even while no tray is on the desktop (the icon shows up when
    // one comes).
    std::expected<void, std::string> build_icon(TrayIconAttributes attributes);

    // True while the desktop shows the icon: a StatusNotifierItem host is
    // registered and holds our item, or an XEmbed system tray has embedded it.
    // Main thread.
    bool present() const;

    struct State;  // the implementation's

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavik::shell
