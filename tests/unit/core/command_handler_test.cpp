/*
 * Drives handle_command with a fake calling window, a reply that records every answer, and a
 * notifier that parks each show until the test finishes it. The tests pin down which command names
 * are claimed and the order of checks inside a command: arguments first, then the caller's page,
 * then the action. They also cover how a notification's answer waits for its show's completion and
 * how poisoned locks are answered. A true return means the command was claimed and answered
 * through the reply; false leaves it unanswered for the channel.
 */
#include "core/command_handler.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using tavik::core::CommandServices;
using tavik::core::handle_command;
using tavik::shell::CommandReply;
using tavik::shell::CommandWindow;
using tavik::shell::Invocation;
using tavik::url::Url;

namespace {

class FakeWindow : public CommandWindow {
public:
    explicit FakeWindow(std::string url, std::string label = "main", bool focused = false)
        : url_(std::move(url)), label_(std::move(label)), focused_(focused) {}
    std::string_view label() const override { return label_; }
    std::expected<Url, std::string> current_url() const override {
        // Counting reads lets a test prove that the caller check never ran.
        ++url_reads;
        return Url::parse(url_);
    }
    std::expected<bool, std::string> has_focus() const override { return focused_; }
    mutable int url_reads = 0;

private:
    std::string url_, label_;
    bool focused_;
};

class RecordingReply : public CommandReply {
public:
    // Each answer is stored as a pair of success flag and payload, with rejection text becoming a
    // JSON string.
    void resolve(nlohmann::json value) override { answers.push_back({true, value}); }
    void reject(std::string error) override { answers.push_back({false, error}); }
    std::vector<std::pair<bool, nlohmann::json>> answers;
};

// Holds each show's completion until the test answers it.
class ScriptedNotifier : public tavik::shell::Notifier {
public:
    void show(std::string_view, std::string_view, ShowDone done) override {
        waiting.push_back(std::move(done));
    }
    std::vector<ShowDone> waiting;
};

struct Call {
    // By default the caller is an unfocused main window on the production origin, which passes the
    // caller check.
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("https://app.tavik.app/");
    std::shared_ptr<RecordingReply> reply = std::make_shared<RecordingReply>();
    // The three services are fresh for each Call, so no test shares notification spacing or
    // sign-in state with another.
    CommandServices services{std::make_shared<tavik::desktop_sign_in::BrowserSignIn>(),
                             std::make_shared<tavik::desktop_shell::DesktopNotifications>(),
                             std::make_shared<ScriptedNotifier>()};

    bool run(const std::string& command, nlohmann::json arguments = nlohmann::json::object()) {
        Invocation invocation{command, std::move(arguments), window, reply};
        return handle_command(invocation, services);
    }
    std::pair<bool, nlohmann::json> answer() const {
        // Each command must answer exactly once. When no answer came, the check fails and a
        // default-constructed pair is returned so the caller's comparison still runs.
        EXPECT_EQ(reply->answers.size(), 1u);
        return reply->answers.empty() ? std::pair<bool, nlohmann::json>{} : reply->answers[0];
    }
};

// Poisons a lock by throwing while its guard is held. The guard is released during unwinding, the
// exception is swallowed, and the assertion confirms that the mutex now reports itself poisoned.
template <typename T>
void poison(tavik::shell::PoisonMutex<T>& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(mutex.is_poisoned());
}

}  // namespace

TEST(CommandHandler, UnknownNamesAreLeftToTheChannel) {
    // Matching is exact and case-sensitive: changed case, a trailing space, the empty name and
    // foreign names are all unclaimed and get no reply.
    for (const char* name :
         {"Desktop_notification", "DESKTOP_WINDOW_ACTION", "desktop_notification ", "", "plugin:x"}) {
        Call call;
        EXPECT_FALSE(call.run(name)) << name;
        EXPECT_TRUE(call.reply->answers.empty()) << name;
    }
}

TEST(CommandHandler, WindowActionNeedsATextActionBeforeAnythingElse) {
    // A missing key, a number, null, an array and a differently cased key all count as no text
    // action.
    const nlohmann::json bad_arguments[] = {nlohmann::json::object(),
                                            {{"action", 3}},
                                            {{"action", nullptr}},
                                            {{"action", {"close"}}},
                                            {{"Action", "close"}}};
    for (const auto& arguments : bad_arguments) {
        Call call;
        ASSERT_TRUE(call.run("desktop_window_action", arguments));
        EXPECT_EQ(call.answer(), (std::pair<bool, nlohmann::json>{
                                     false, "Command desktop_window_action needs a text argument action"}))
            << arguments.dump();
        EXPECT_EQ(call.window->url_reads, 0) << "the caller test must not run";
    }
}

TEST(CommandHandler, WindowActionRefusesEveryAction) {
    // Even a valid caller sending an action name, with extra keys, is rejected. An outside page
    // gets the caller message instead, which shows that the caller check comes first.
    for (const char* action : {"minimize", "close", ""}) {
        Call call;
        ASSERT_TRUE(call.run("desktop_window_action", {{"action", action}, {"extra", 1}}));
        EXPECT_EQ(call.answer(),
                  (std::pair<bool, nlohmann::json>{false, "This system uses its own window controls"}));
    }
    Call outside;
    outside.window = std::make_shared<FakeWindow>("https://elsewhere.test/");
    ASSERT_TRUE(outside.run("desktop_window_action", {{"action", "close"}}));
    EXPECT_EQ(outside.answer(),
              (std::pair<bool, nlohmann::json>{false, "This page cannot use the Tavik desktop controls"}));
}

TEST(CommandHandler, NotificationIsAnsweredWhenTheShowCompletesAndIgnoresExtraKeys) {
    // A successful show resolves with null; a failed one rejects with the notifier's error text
    // passed through unchanged.
    const std::pair<std::expected<void, std::string>, std::pair<bool, nlohmann::json>> outcomes[] = {
        {{}, {true, nullptr}},
        {std::unexpected(std::string("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: none")),
         {false, "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: none"}},
    };
    for (const auto& [shown, reply] : outcomes) {
        Call call;
        auto& notifier = static_cast<ScriptedNotifier&>(*call.services.notifier);
        ASSERT_TRUE(call.run("desktop_notification", {{"title", "ignored"}, {"x", 1}}));
        ASSERT_EQ(notifier.waiting.size(), 1u);
        EXPECT_TRUE(call.reply->answers.empty()) << "no answer before the daemon's";
        notifier.waiting[0](shown);
        EXPECT_EQ(call.answer(), reply);
    }

    Call focused;
    // A focused window is answered at once with success, and no show is started.
    focused.window = std::make_shared<FakeWindow>("https://app.tavik.app/", "main", true);
    ASSERT_TRUE(focused.run("desktop_notification"));
    EXPECT_EQ(focused.answer(), (std::pair<bool, nlohmann::json>{true, nullptr}));
    EXPECT_TRUE(static_cast<ScriptedNotifier&>(*focused.services.notifier).waiting.empty());
}

TEST(CommandHandler, PoisonedLocks) {
    Call notify;
    // A poisoned notification lock rejects with a fixed message, while a poisoned sign-in slot
    // still lets cancellation resolve with null.
    poison(notify.services.notifications->last_shown);
    ASSERT_TRUE(notify.run("desktop_notification"));
    EXPECT_EQ(notify.answer(),
              (std::pair<bool, nlohmann::json>{false, "poisoned lock: another task failed inside"}));

    Call cancel;
    poison(cancel.services.sign_in->pending_state);
    ASSERT_TRUE(cancel.run("desktop_cancel_sign_in"));
    EXPECT_EQ(cancel.answer(), (std::pair<bool, nlohmann::json>{true, nullptr}));
}

TEST(CommandHandler, CancelEmptiesThePendingSlot) {
    Call call;
    **call.services.sign_in->pending_state.lock() = std::string(43, 's');
    // Extra arguments are ignored; afterwards the slot holds no value.
    ASSERT_TRUE(call.run("desktop_cancel_sign_in", {{"anything", true}}));
    EXPECT_EQ(call.answer(), (std::pair<bool, nlohmann::json>{true, nullptr}));
    EXPECT_FALSE((**call.services.sign_in->pending_state.lock()).has_value());

    Call nothing_pending;  // resolves the same and changes nothing
    ASSERT_TRUE(nothing_pending.run("desktop_cancel_sign_in"));
    EXPECT_EQ(nothing_pending.answer(), (std::pair<bool, nlohmann::json>{true, nullptr}));
}
