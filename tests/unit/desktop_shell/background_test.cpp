/*
 * Tests the pure decisions behind the tray and the main window: which menu entry ids act, which
 * icon events bring the workspace forward, and whether closing the main window minimises it
 * instead.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "desktop_shell/background.h"

using tavik::desktop_shell::icon_event_shows_workspace;
using tavik::desktop_shell::main_window_event;
using tavik::desktop_shell::menu_action;
using tavik::desktop_shell::TrayAction;
using tavik::shell::ButtonState;
using tavik::shell::MouseButton;
using tavik::shell::TrayIconEvent;
using tavik::shell::WindowEvent;
using tavik::shell::WindowEventResponse;

TEST(TrayMenuEvents, OnlyTheTwoEntriesDoAnything) {
    // Ids compare exactly as full strings. The five-byte id with an embedded NUL fails, so a
    // comparison that stopped at the terminator would show up here.
    const std::vector<std::pair<std::string, TrayAction>> cases = {
        {"show", TrayAction::show_workspace},
        {"quit", TrayAction::quit},
        {"Show", TrayAction::none},
        {"quit ", TrayAction::none},
        {"", TrayAction::none},
        {"tavik", TrayAction::none},
        {std::string("show\0", 5), TrayAction::none},
    };
    for (const auto& [id, action] : cases)
        EXPECT_EQ(menu_action(id), action) << '"' << id << '"';
}

TEST(TrayIconEvents, OnlyAReleasedPrimaryClickShowsTheWorkspace) {
    using Kind = TrayIconEvent::Kind;
    // All 30 combinations of five kinds, three buttons and two states are tried. Only a
    // left-button click reported on release shows the workspace.
    for (Kind kind : {Kind::click, Kind::double_click, Kind::enter, Kind::move, Kind::leave}) {
        for (MouseButton button : {MouseButton::left, MouseButton::middle, MouseButton::right}) {
            for (ButtonState state : {ButtonState::down, ButtonState::up}) {
                const bool expected =
                    kind == Kind::click && button == MouseButton::left && state == ButtonState::up;
                EXPECT_EQ(icon_event_shows_workspace({kind, button, state}), expected)
                    << static_cast<int>(kind) << ' ' << static_cast<int>(button) << ' '
                    << static_cast<int>(state);
            }
        }
    }
}

TEST(MainWindowClose, MinimisesOnlyWhileTheTrayShowsTheIconAndTheMinimiseWorks) {
    struct Case {
        bool tray_present;
        bool minimise_works;
        WindowEventResponse response;
        int minimise_calls;
    };
    const std::vector<Case> cases = {
        {true, true, WindowEventResponse::prevent, 1},
        {true, false, WindowEventResponse::proceed, 1},
        // No tray on the desktop: hiding the window would strand the user.
        {false, true, WindowEventResponse::proceed, 0},
        {false, false, WindowEventResponse::proceed, 0},
    };
    for (const Case& c : cases) {
        int calls = 0;
        // Counts calls so the test can prove that the minimiser is not touched without a tray.
        auto minimise = [&]() -> std::expected<void, std::string> {
            ++calls;
            if (!c.minimise_works) return std::unexpected(std::string("no window manager"));
            return {};
        };
        // The close is prevented only when a tray is present and minimising succeeded; a failed
        // minimise lets the close proceed.
        EXPECT_EQ(main_window_event(WindowEvent::close_requested, c.tray_present, minimise), c.response)
            << c.tray_present << c.minimise_works;
        EXPECT_EQ(calls, c.minimise_calls) << c.tray_present << c.minimise_works;
    }
}
