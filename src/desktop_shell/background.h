// Background running: a tray icon with "Open Tavik" and "Quit Tavik", and the
// main window's close turned into a minimise while a tray shows the icon.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app/application.h"
#include "shell/desktop/tray.h"
#include "shell/web/window.h"

namespace tavik::desktop_shell {

inline constexpr const char* kTrayIconId = "tavik";
inline constexpr const char* kTrayTooltip = "Tavik";
inline constexpr const char* kShowEntryId = "show";
inline constexpr const char* kShowEntryText = "Open Tavik";
inline constexpr const char* kQuitEntryId = "quit";
inline constexpr const char* kQuitEntryText = "Quit Tavik";

// Puts the tray icon up and installs the close handling on `window`. Without
// a default window icon it does neither and succeeds. Main thread, once.
std::expected<void, std::string> keep_in_background(const shell::AppHandle& app, shell::Window& window);

// What a tray menu event asks for.
enum class TrayAction { none, show_workspace, quit };
TrayAction menu_action(std::string_view id);

// Only a finished primary click brings the workspace forward.
bool icon_event_shows_workspace(const shell::TrayIconEvent& event);

// The main window's event handling: a close request becomes a minimise while
// the tray shows the icon (else the user could not reach the client again);
// if minimising fails, or there is no tray, the window closes.
shell::WindowEventResponse main_window_event(
    shell::WindowEvent event, bool tray_present,
    const std::function<std::expected<void, std::string>()>& minimise);

}  // namespace tavik::desktop_shell
