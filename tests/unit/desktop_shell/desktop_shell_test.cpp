#include <gtest/gtest.h>

#include <chrono>

#include "desktop_shell/notifications.h"
#include "desktop_shell/workspace.h"

using namespace std::chrono_literals;
using tavik::desktop_shell::desktop_notification;
using tavik::desktop_shell::DesktopNotifications;
using tavik::desktop_shell::ensure_workspace;
using tavik::url::Url;

namespace {

class PageWindow : public tavik::shell::CommandWindow {
public:
    PageWindow(std::string url, std::string label = "main")
        : url_(std::move(url)), label_(std::move(label)) {}
    std::string_view label() const override { return label_; }
    std::expected<Url, std::string> current_url() const override { return Url::parse(url_); }
    std::expected<bool, std::string> has_focus() const override { return focused; }
    std::expected<bool, std::string> focused = false;

private:
    std::string url_, label_;
};

class ScriptedNotifier : public tavik::shell::Notifier {
public:
    std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
        ++attempts;
        EXPECT_EQ(title, "Tavik");
        EXPECT_EQ(body, "You have new activity. Open Tavik to view it.");
        if (fail_next) {
            fail_next = false;
            return std::unexpected(std::string("no notification server"));
        }
        return {};
    }
    int attempts = 0;
    bool fail_next = false;
};

}  // namespace

TEST(EnsureWorkspace, AcceptsOnlyHostedPagesInTheMainWindow) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"https://app.tavik.app/x?y#z", "main", true},
        {"https://app.tavik.app:443/", "main", true},
        {"https://acme.tavik.app/", "main", true},
        {"https://app.tavik.app/", "other", false},
        {"http://app.tavik.app/", "main", false},
        {"https://app.tavik.app:8443/", "main", false},
        {"https://u@app.tavik.app/", "main", false},
        {"https://:p@app.tavik.app/", "main", false},
        {"https://www.tavik.app/", "main", false},
        {"https://tavik.app/", "main", false},
        {"tavik://localhost/launch.html", "main", false},
        {"tavik://localhost/launch.html#retry", "main", false},
    };
    for (const auto& [url, label, accepted] : cases) {
        auto result = ensure_workspace(PageWindow(url, label));
        EXPECT_EQ(result.has_value(), accepted) << url << " in " << label;
        if (!result) {
            EXPECT_EQ(result.error(), "This page cannot use the Tavik desktop controls");
        }
    }
}

TEST(DesktopNotification, SpacingOfFiveSecondsOnTheMonotonicClock) {
    DesktopNotifications recent;
    ScriptedNotifier notifier;
    PageWindow window("https://app.tavik.app/");
    auto start = std::chrono::steady_clock::time_point{} + 1000s;
    auto at = start;
    auto clock = [&at] { return at; };

    ASSERT_TRUE(desktop_notification(window, recent, notifier, clock));
    EXPECT_EQ(notifier.attempts, 1);
    at = start + 4900ms;
    ASSERT_TRUE(desktop_notification(window, recent, notifier, clock));
    EXPECT_EQ(notifier.attempts, 1);
    at = start + 5000ms;
    ASSERT_TRUE(desktop_notification(window, recent, notifier, clock));
    EXPECT_EQ(notifier.attempts, 2);

    // Focused, or focus unknown: nothing shown and the spacing does not move.
    at = start + 20s;
    window.focused = true;
    ASSERT_TRUE(desktop_notification(window, recent, notifier, clock));
    window.focused = std::unexpected(std::string("no window"));
    ASSERT_TRUE(desktop_notification(window, recent, notifier, clock));
    EXPECT_EQ(notifier.attempts, 2);
    window.focused = false;
    ASSERT_TRUE(desktop_notification(window, recent, notifier, clock));
    EXPECT_EQ(notifier.attempts, 3);
}

TEST(DesktopNotification, FailedShowDoesNotStartTheSpacing) {
    DesktopNotifications recent;
    ScriptedNotifier notifier;
    PageWindow window("https://app.tavik.app/");
    notifier.fail_next = true;
    auto failed = desktop_notification(window, recent, notifier);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no notification server");
    EXPECT_TRUE(desktop_notification(window, recent, notifier).has_value());
    EXPECT_EQ(notifier.attempts, 2);  // the retry showed at once
}

TEST(DesktopNotification, RefusedCallerIsRefusedBeforeTheFocusQuestion) {
    DesktopNotifications recent;
    ScriptedNotifier notifier;
    PageWindow window("https://elsewhere.test/");
    window.focused = std::unexpected(std::string("must not be asked"));
    auto result = desktop_notification(window, recent, notifier);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "This page cannot use the Tavik desktop controls");
    EXPECT_EQ(notifier.attempts, 0);
}
