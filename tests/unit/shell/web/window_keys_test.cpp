/*
 * Checks key_action and button_action, which map a key with its modifier state, or a mouse button
 * number, to a WindowKeyAction. The table covers reload, reload bypassing the cache, back,
 * forward, print and close. It shows that lock modifiers are ignored, that any other extra
 * modifier makes a binding miss, and that keys left to text fields, zoom or the window manager
 * give none.
 */
#include "shell/web/window_keys.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

using tavik::shell::button_action;
using tavik::shell::key_action;
using tavik::shell::WindowKeyAction;

namespace {

struct KeyCase {
    const char* name;
    guint keyval;
    guint modifiers;
    WindowKeyAction expected;
};

constexpr guint ctrl = GDK_CONTROL_MASK;
constexpr guint shift = GDK_SHIFT_MASK;
constexpr guint alt = GDK_MOD1_MASK;
// Both flags GDK may report for the Super key are set together.
constexpr guint super = GDK_SUPER_MASK | GDK_MOD4_MASK;
// These must not change the answer, as the F5 and Ctrl+R rows with locks show.
constexpr guint locks = GDK_LOCK_MASK | GDK_MOD2_MASK;  // Caps Lock, Num Lock

}  // namespace

TEST(WindowKeys, TheKeysEveryDesktopWebAppAnswers) {
    // Letters arrive lower case without Shift and upper case with Shift or Caps Lock; Ctrl+R with
    // Caps Lock stays a plain reload, while Ctrl+Shift+R bypasses the cache.
    const KeyCase cases[] = {
        {"F5", GDK_KEY_F5, 0, WindowKeyAction::reload},
        {"F5 with Num Lock on", GDK_KEY_F5, locks, WindowKeyAction::reload},
        {"Ctrl+F5", GDK_KEY_F5, ctrl, WindowKeyAction::reload_bypassing_cache},
        {"Shift+F5", GDK_KEY_F5, shift, WindowKeyAction::reload_bypassing_cache},
        {"Alt+F5", GDK_KEY_F5, alt, WindowKeyAction::none},
        {"Ctrl+R", GDK_KEY_r, ctrl, WindowKeyAction::reload},
        {"Ctrl+R with Caps Lock on", GDK_KEY_R, ctrl | GDK_LOCK_MASK, WindowKeyAction::reload},
        {"Ctrl+Shift+R", GDK_KEY_R, ctrl | shift, WindowKeyAction::reload_bypassing_cache},
        {"R alone", GDK_KEY_r, 0, WindowKeyAction::none},
        {"Ctrl+Alt+R", GDK_KEY_r, ctrl | alt, WindowKeyAction::none},
        {"Super+R", GDK_KEY_r, super, WindowKeyAction::none},
        {"Alt+Left", GDK_KEY_Left, alt, WindowKeyAction::go_back},
        {"Alt+keypad Left", GDK_KEY_KP_Left, alt, WindowKeyAction::go_back},
        {"Alt+Right", GDK_KEY_Right, alt, WindowKeyAction::go_forward},
        {"Left alone (a text field's cursor key)", GDK_KEY_Left, 0, WindowKeyAction::none},
        {"Ctrl+Left (word move)", GDK_KEY_Left, ctrl, WindowKeyAction::none},
        {"Alt+Shift+Left", GDK_KEY_Left, alt | shift, WindowKeyAction::none},
        {"keyboard Back key", GDK_KEY_Back, 0, WindowKeyAction::go_back},
        {"keyboard Forward key", GDK_KEY_Forward, 0, WindowKeyAction::go_forward},
        {"keyboard Reload key", GDK_KEY_Reload, 0, WindowKeyAction::reload},
        {"Backspace does not go back", GDK_KEY_BackSpace, 0, WindowKeyAction::none},
        {"Ctrl+P", GDK_KEY_p, ctrl, WindowKeyAction::print},
        {"Ctrl+Shift+P", GDK_KEY_P, ctrl | shift, WindowKeyAction::none},
        {"Ctrl+W", GDK_KEY_w, ctrl, WindowKeyAction::close},
        {"Ctrl+Shift+W", GDK_KEY_W, ctrl | shift, WindowKeyAction::none},
        // No quit key, and the zoom keys stay unbound.
        {"Ctrl+Q", GDK_KEY_q, ctrl, WindowKeyAction::none},
        {"Ctrl+plus", GDK_KEY_plus, ctrl, WindowKeyAction::none},
        {"Ctrl+equal", GDK_KEY_equal, ctrl, WindowKeyAction::none},
        {"Ctrl+minus", GDK_KEY_minus, ctrl, WindowKeyAction::none},
        {"Ctrl+0", GDK_KEY_0, ctrl, WindowKeyAction::none},
        {"Ctrl+keypad plus", GDK_KEY_KP_Add, ctrl, WindowKeyAction::none},
        {"Ctrl+F4", GDK_KEY_F4, ctrl, WindowKeyAction::none},
        {"Alt+F4 is the window manager's", GDK_KEY_F4, alt, WindowKeyAction::none},
        {"Cyrillic letter without its Latin meaning", GDK_KEY_Cyrillic_ka, ctrl, WindowKeyAction::none},
    };
    for (const KeyCase& c : cases) {
        // The cast gives the plain test mask the enum type key_action takes.
        EXPECT_EQ(key_action(c.keyval, static_cast<GdkModifierType>(c.modifiers)), c.expected) << c.name;
    }
}

TEST(WindowKeys, MouseBackAndForwardButtons) {
    // Only buttons 8 and 9 act; the main buttons, the wheel numbers and button 10 give none.
    EXPECT_EQ(button_action(8), WindowKeyAction::go_back);
    EXPECT_EQ(button_action(9), WindowKeyAction::go_forward);
    for (guint other : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u})
        EXPECT_EQ(button_action(other), WindowKeyAction::none) << other;
}
