/*
 * Tests UserInteractions::renews, which decides for each GDK event whether it counts as a new user
 * interaction. The builders fill only the fields the cases vary: type, hardware keycode and time
 * for key events, and the type alone for the others. Each case runs its steps in order on a fresh
 * object, so what earlier events leave behind carries over only within that case.
 */
#include "shell/downloads/download_allowance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tavik::shell::UserInteractions;

namespace {

// Every GdkEvent variant begins with the type, so setting event.key.type also sets event.type.
GdkEvent key(GdkEventType type, guint16 keycode, guint32 time) {
    GdkEvent event{};
    event.key.type = type;
    event.key.hardware_keycode = keycode;
    event.key.time = time;
    return event;
}
GdkEvent press(guint16 keycode, guint32 time) {
    return key(GDK_KEY_PRESS, keycode, time);
}
GdkEvent release(guint16 keycode, guint32 time) {
    return key(GDK_KEY_RELEASE, keycode, time);
}
GdkEvent of_type(GdkEventType type) {
    GdkEvent event{};
    event.type = type;
    return event;
}
GdkEvent focus_out() {
    GdkEvent event{};
    event.focus_change.type = GDK_FOCUS_CHANGE;
    event.focus_change.in = FALSE;
    return event;
}

// The cases rely only on these two keycodes being different.
constexpr guint16 a = 38, b = 56;

// Pairs an event with the answer renews must give for it at that point in the sequence.
struct Step {
    GdkEvent event;
    bool renews;
};

}  // namespace

TEST(UserInteractions, AHeldKeyCountsOnceAndEveryRealPressOrTouchCounts) {
    // A press stamped no later than an event already seen, like the press at 100 after the release
    // at 150, does not count. 0x10 counts as 0x20 after 0xFFFFFFF0 across the 32-bit wrap. Time 0
    // stands for no time.
    const struct {
        std::string name;
        std::vector<Step> steps;
    } cases[] = {
        {"a held key repeats its press; released and pressed again it counts again",
         {{press(a, 100), true},
          {press(a, 760), false},
          {press(a, 800), false},
          {release(a, 810), false},
          {press(a, 900), true}}},
        {"another key pressed while one is held counts",
         {{press(a, 100), true}, {press(b, 200), true}, {press(b, 900), false}, {press(a, 950), false}}},
        {"after a focus-out a key still held counts once more",
         {{press(a, 100), true},
          {press(a, 760), false},
          {focus_out(), false},
          {press(a, 800), true},
          {press(a, 840), false}}},
        {"a press and release the engine hands back count no more",
         {{press(a, 100), true},
          {release(a, 150), false},
          {press(a, 100), false},
          {release(a, 150), false},
          {press(a, 400), true}}},
        {"a release handed back after the next press leaves the key down",
         {{press(a, 100), true},
          {release(a, 150), false},
          {press(a, 200), true},
          {press(a, 100), false},
          {release(a, 150), false},
          {press(a, 860), false},
          {release(a, 900), false},
          {press(a, 1000), true}}},
        {"the event clock wraps",
         {{press(a, 0xFFFFFFF0), true},
          {press(a, 0x10), false},
          {release(a, 0x20), false},
          {press(a, 0x30), true}}},
        {"events without a time", {{press(a, 0), true}, {release(a, 0), false}, {press(a, 0), true}}},
        {"mouse buttons and touches count as they begin",
         {{of_type(GDK_BUTTON_PRESS), true},
          {of_type(GDK_2BUTTON_PRESS), false},
          {of_type(GDK_BUTTON_RELEASE), false},
          {of_type(GDK_TOUCH_BEGIN), true},
          {of_type(GDK_TOUCH_UPDATE), false},
          {of_type(GDK_TOUCH_UPDATE), false},
          {of_type(GDK_TOUCH_END), false}}},
    };
    for (const auto& c : cases) {
        // A new object for each case keeps held keys from leaking between cases.
        UserInteractions input;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Steps are reported from 1 to match how the cases read.
            EXPECT_EQ(input.renews(c.steps[i].event), c.steps[i].renews) << c.name << ", step " << i + 1;
        }
    }
}
