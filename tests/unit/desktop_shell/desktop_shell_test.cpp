/*
 * Tests the workspace caller check and the desktop notification flow against a fake window, a
 * notifier that parks each show, and a clock the test sets by hand. desktop_notification shares
 * one DesktopNotifications record between calls. In these cases a show is attempted only for an
 * unfocused workspace window, with no show in flight, once at least five seconds have passed since
 * the last successful show completed. Each call settles its completion exactly once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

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
    // Held as an expected so a test can make the focus query fail, as well as answer yes or no.
    std::expected<bool, std::string> focused = false;

private:
    std::string url_, label_;
};

// Holds each show's completion until the test answers it, as a slow daemon would.
class ScriptedNotifier : public tavik::shell::Notifier {
public:
    // Every show must carry this fixed title and body.
    void show(std::string_view title, std::string_view body, ShowDone done) override {
        ++attempts;
        EXPECT_EQ(title, "Tavik");
        EXPECT_EQ(body, "You have new activity. Open Tavik to view it.");
        waiting.push_back(std::move(done));
    }
    // Answers the oldest show still waiting.
    void answer(std::expected<void, std::string> outcome = {}) {
        ASSERT_FALSE(waiting.empty());
        auto done = std::move(waiting.front());
        waiting.erase(waiting.begin());
        done(std::move(outcome));
    }
    int attempts = 0;
    std::vector<ShowDone> waiting;
};

// What one call answered, and how often.
struct Answer {
    int count = 0;
    std::expected<void, std::string> last;
    // More than one settlement would mean a completion was invoked twice.
    bool settled_once() const { return count == 1; }
};

struct Notifications {
    std::shared_ptr<DesktopNotifications> recent = std::make_shared<DesktopNotifications>();
    ScriptedNotifier notifier;
    PageWindow window{"https://app.tavik.app/"};
    // The clock starts at a fixed point. call() reads it through a lambda, so tests advance time
    // by changing at.
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point{} + 1000s;

    std::shared_ptr<Answer> call() {
        auto answer = std::make_shared<Answer>();
        // The completion records each outcome in the shared Answer. The Answer stays readable
        // after the call returns because the lambda holds a shared pointer to it.
        desktop_notification(
            window, recent, notifier,
            [answer](std::expected<void, std::string> outcome) {
                ++answer->count;
                answer->last = std::move(outcome);
            },
            [this] { return at; });
        return answer;
    }
    // A call that shows one and whose show succeeds at once.
    void shown() {
        int before = notifier.attempts;
        auto answer = call();
        ASSERT_EQ(notifier.attempts, before + 1);
        notifier.answer();
        // Both the single settlement and a success value are required before a test relies on this
        // show having set the spacing.
        ASSERT_TRUE(answer->settled_once() && answer->last);
    }
};

}  // namespace

TEST(EnsureWorkspace, AcceptsOnlyHostedPagesInTheMainWindow) {
    // A page is accepted only in the main window, over https with no port but the default, without
    // credentials, on the production host or a managed host. The launch page is refused even in
    // the main window.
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

TEST(DesktopNotification, SpacingOfFiveSecondsFromTheCompletedShow) {
    Notifications n;
    auto start = n.at;
    auto first = n.call();
    EXPECT_EQ(first->count, 0) << "settles only when the daemon answers";
    n.at = start + 3s;  // the daemon answers three seconds later
    n.notifier.answer();
    EXPECT_TRUE(first->settled_once() && first->last);

    // Spacing counts from the completion at start + 3s. A call 4900 ms later settles successfully
    // without a show, while one 5000 ms later attempts a second show, so the bound is inclusive.
    const std::pair<std::chrono::milliseconds, int> cases[] = {{4900ms, 1}, {5000ms, 2}};
    for (const auto& [after_completion, attempts] : cases) {
        n.at = start + 3s + after_completion;
        auto answer = n.call();
        EXPECT_EQ(n.notifier.attempts, attempts) << after_completion.count() << " ms";
        if (!n.notifier.waiting.empty()) n.notifier.answer();
        EXPECT_TRUE(answer->settled_once() && answer->last) << after_completion.count() << " ms";
    }

    // Focused, or focus unknown: nothing shown and the spacing does not move.
    n.at = start + 20s;
    n.window.focused = true;
    EXPECT_TRUE(n.call()->last);
    n.window.focused = std::unexpected(std::string("no window"));
    EXPECT_TRUE(n.call()->last);
    // Two attempts so far, both from the spacing cases above.
    EXPECT_EQ(n.notifier.attempts, 2);
    n.window.focused = false;
    n.shown();
}

TEST(DesktopNotification, ACallWhileAShowIsInFlightShowsNothing) {
    Notifications n;
    auto first = n.call();
    std::weak_ptr<DesktopNotifications> state = n.recent;
    n.recent.reset();  // the completion alone keeps the state alive
    ASSERT_FALSE(state.expired());
    n.recent = state.lock();

    // Long past the spacing that an earlier show would need: the show in flight is what holds it back.
    n.at += 60s;
    auto second = n.call();
    // The blocked call settles successfully at once, while the first stays unsettled until its own
    // show completes.
    EXPECT_EQ(n.notifier.attempts, 1);
    EXPECT_TRUE(second->settled_once() && second->last) << "answered at once";
    EXPECT_EQ(first->count, 0);

    n.recent.reset();
    n.notifier.answer();
    EXPECT_TRUE(first->settled_once() && first->last);
    // Once the completion has run and the test's pointer is gone, nothing else holds the record.
    EXPECT_TRUE(state.expired());
}

TEST(DesktopNotification, AFailedShowGivesTheSlotBack) {
    const std::string failure = "GDBus.Error:org.freedesktop.DBus.Error.Failed: no";
    // The test runs once from a fresh record and once six seconds after a successful show. Either
    // way the retry falls outside any spacing, so only a failure counted as shown could block it.
    for (bool earlier_show : {false, true}) {
        Notifications n;
        if (earlier_show) {
            n.shown();
            n.at += 6s;
        }
        int before = n.notifier.attempts;
        auto failed = n.call();
        ASSERT_EQ(n.notifier.attempts, before + 1);
        // The notifier's error is passed to the caller unchanged.
        n.notifier.answer(std::unexpected(failure));
        ASSERT_TRUE(failed->settled_once());
        EXPECT_EQ(failed->last, std::unexpected(failure));

        // The next call, 100 ms later, tries again at once.
        n.at += 100ms;
        auto retry = n.call();
        EXPECT_EQ(n.notifier.attempts, before + 2) << "after an earlier show: " << earlier_show;
        if (!n.notifier.waiting.empty()) n.notifier.answer();
        EXPECT_TRUE(retry->settled_once() && retry->last);
    }
}

TEST(DesktopNotification, PoisonedLockStillSettlesTheShowInFlight) {
    Notifications n;
    auto in_flight = n.call();
    try {
        auto guard = n.recent->last_shown.lock();
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    // With the record's lock poisoned, a new call is rejected at once with a fixed message and no
    // show.
    auto refused = n.call();
    ASSERT_TRUE(refused->settled_once());
    EXPECT_EQ(refused->last, std::unexpected(std::string("poisoned lock: another task failed inside")));

    // The show already in flight still completes and delivers its own outcome to its caller.
    n.notifier.answer(std::unexpected(std::string("Timeout was reached")));
    ASSERT_TRUE(in_flight->settled_once());
    EXPECT_EQ(in_flight->last, std::unexpected(std::string("Timeout was reached")));
    EXPECT_EQ(n.notifier.attempts, 1);
}

TEST(DesktopNotification, RefusedCallerIsRefusedBeforeTheFocusQuestion) {
    Notifications n;
    // The caller's page is checked before focus is asked, so the rejection carries the caller
    // message and no show is attempted.
    n.window = PageWindow("https://elsewhere.test/");
    n.window.focused = std::unexpected(std::string("must not be asked"));
    auto result = n.call();
    ASSERT_TRUE(result->settled_once());
    EXPECT_EQ(result->last, std::unexpected(std::string("This page cannot use the Tavik desktop controls")));
    EXPECT_EQ(n.notifier.attempts, 0);
}
