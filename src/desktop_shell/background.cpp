/*
 * Puts up a tray icon whose two-entry menu and left click bring the workspace forward or exit the
 * application. It also makes the main window's close request minimise it while a tray shows the
 * icon. The decisions are pure functions of the event or id, and the handlers only act on their
 * answers.
 */
#include "desktop_shell/background.h"

#include <utility>
#include <vector>

#include "desktop_shell/workspace.h"

namespace tavik::desktop_shell {

// Each id is compared with the entry constants; any other id yields none, which on_menu_event
// ignores.
TrayAction menu_action(std::string_view id) {
    if (id == kShowEntryId) return TrayAction::show_workspace;
    if (id == kQuitEntryId) return TrayAction::quit;
    return TrayAction::none;
}

// All three must hold, so a press, a release of another button or any other event kind leaves the
// window alone.
bool icon_event_shows_workspace(const shell::TrayIconEvent& event) {
    return event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
           event.state == shell::ButtonState::up;
}

shell::WindowEventResponse main_window_event(
    shell::WindowEvent event, bool tray_present,
    const std::function<std::expected<void, std::string>()>& minimise) {
    // Events other than a close request pass through, and so does a close when no tray shows the
    // icon.
    if (event != shell::WindowEvent::close_requested || !tray_present)
        return shell::WindowEventResponse::proceed;
    return minimise() ? shell::WindowEventResponse::prevent : shell::WindowEventResponse::proceed;
}

namespace {

void on_menu_event(const shell::AppHandle& app, std::string_view id) {
    switch (menu_action(id)) {
        case TrayAction::show_workspace:
            show_workspace(app);
            break;
        case TrayAction::quit:
            app.exit(0);
            break;
        case TrayAction::none:
            break;
    }
}

void on_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
    if (icon_event_shows_workspace(event)) show_workspace(app);
}

}  // namespace

std::expected<void, std::string> keep_in_background(const shell::AppHandle& app, shell::Window& window) {
    auto show = shell::MenuEntry::create(kShowEntryId, kShowEntryText, true);
    if (!show) return std::unexpected(show.error());
    auto quit = shell::MenuEntry::create(kQuitEntryId, kQuitEntryText, true);
    if (!quit) return std::unexpected(quit.error());
    std::vector<shell::MenuEntry> entries;
    entries.push_back(std::move(*show));
    entries.push_back(std::move(*quit));
    auto menu = shell::Menu::create(std::move(entries));
    if (!menu) return std::unexpected(menu.error());

    auto icon = shell::default_window_icon();
    // Without a default icon nothing is built and no close handling is installed, yet the call
    // succeeds.
    if (!icon) return {};

    auto tray = app.service<shell::Tray>();
    if (!tray) return std::unexpected(std::string("the application has no tray facility"));
    auto built = tray->build_icon(shell::TrayIconAttributes{
        .id = kTrayIconId,
        .icon = *icon,
        .tooltip = kTrayTooltip,
        .menu = std::move(*menu),
        .menu_on_left_click = true,
        .on_menu_event = on_menu_event,
        .on_icon_event = on_icon_event,
    });
    if (!built) return std::unexpected(built.error());

    // The handle is copied into the handler and the tray is looked up anew on every event, so
    // close follows whether a tray is present at that moment.
    window.on_window_event([app](shell::Window& target, shell::WindowEvent event) {
        auto tray = app.service<shell::Tray>();
        return main_window_event(event, tray && tray->present(), [&target] { return target.minimize(); });
    });
    return {};
}

}  // namespace tavik::desktop_shell
