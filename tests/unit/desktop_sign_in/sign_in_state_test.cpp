// desktop_sign_in and desktop_cancel_sign_in through the command handler, with
// a real task runtime and real loopback sockets; only the browser is faked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/build_values.h"
#include "core/command_handler.h"
#include "loopback_client.h"
#include "url/form_urlencoded.h"

using namespace std::chrono_literals;
using namespace tavik::desktop_sign_in::testing;
using tavik::core::CommandServices;
using tavik::core::handle_command;
using tavik::url::Url;

namespace {

// Two distinct 43-byte states let the tests tell an older request from a newer one by the value
// left in the pending slot.
const std::string kStateA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kStateB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The callback sends this code, and a successful reply resolves with it verbatim.
const std::string kCode = "C0dE_9876543210-ABCDEFGHIJKLMNOPQRSTUVWXYZa";
// kEnded is the rejection for a superseded, cancelled or timed-out wait; kInvalid is the rejection
// for a refused caller or a malformed token.
const std::string kEnded = "The browser sign-in request ended";
const std::string kInvalid = "Invalid Tavik sign-in request";

std::string workspace_url() {
    return "https://" + std::string(tavik::config::build::workspace_host) + "/chat";
}

// Stands in for the calling window: an empty url makes current_url fail, which exercises the
// unreadable-URL path, and focus is always reported as held.
class Caller : public tavik::shell::CommandWindow {
public:
    Caller(std::string url, std::string label) : url_(std::move(url)), label_(std::move(label)) {}
    std::string_view label() const override { return label_; }
    std::expected<Url, std::string> current_url() const override {
        if (url_.empty()) return std::unexpected(std::string("the web view has no URL"));
        return Url::parse(url_);
    }
    std::expected<bool, std::string> has_focus() const override { return true; }

private:
    std::string url_, label_;
};

// Settled from other threads; the test waits for it.
class AwaitedReply : public tavik::shell::CommandReply {
public:
    using Answer = std::pair<bool, nlohmann::json>;
    // Every resolve and reject is recorded rather than only the first, so answer_count can prove
    // that a reply was settled exactly once.
    void resolve(nlohmann::json value) override { settle({true, std::move(value)}); }
    void reject(std::string error) override { settle({false, std::move(error)}); }

    // Blocks until at least one answer arrives or limit passes, then returns the first answer, or
    // nullopt on timeout. A limit of 0ms checks whether the answer is already there without
    // waiting.
    std::optional<Answer> wait(std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return !answers_.empty(); });
        return answers_.empty() ? std::nullopt : std::optional(answers_.front());
    }
    bool settled() {
        std::lock_guard lock(mutex_);
        return !answers_.empty();
    }
    std::size_t answer_count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    // Appends under the mutex and wakes all waiters, since settle can run on runtime threads while
    // the test thread reads answers_.
    void settle(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
};

// Plays the default browser: records every URL it is handed.
class RecordingOpener : public tavik::shell::Opener {
public:
    // The URL is recorded before failure is checked, so a failed hand-over still counts in
    // opened() and port_of can still read its port.
    std::expected<void, std::string> open_url(std::string_view url) override {
        std::lock_guard lock(mutex_);
        urls_.emplace_back(url);
        changed_.notify_all();
        if (failure) return std::unexpected(*failure);
        return {};
    }
    // The loopback port of the n-th URL handed over (0-based).
    std::uint16_t port_of(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Waits up to 15 seconds for the n-th URL, then decodes its query and parses the
        // redirect_uri value for its port. A result of 0 means no URL arrived or it carried no
        // redirect_uri, which the tests reject with ASSERT_NE.
        if (!changed_.wait_for(lock, 15s, [&] { return urls_.size() > n; })) return 0;
        auto url = Url::parse(urls_[n]);
        for (const auto& [name, value] : tavik::url::parse_form_urlencoded(url->query().value_or("")))
            if (name == "redirect_uri") return Url::parse(value)->port_number().value_or(0);
        return 0;
    }
    std::size_t opened() {
        std::lock_guard lock(mutex_);
        return urls_.size();
    }
    std::optional<std::string> failure;  // set before the call that should fail

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> urls_;
};

class SignIn : public ::testing::Test {
protected:
    // Each fixture gets a fresh BrowserSignIn, so no pending state carries over between tests.
    // show_workspace only counts its calls, and the 60s wait outlasts every test except
    // EndsAtItsDeadline, which lowers it.
    SignIn() {
        services.sign_in = std::make_shared<tavik::desktop_sign_in::BrowserSignIn>();
        services.opener = opener;
        services.runtime = &runtime;
        services.show_workspace = [this] { ++shown; };
        services.sign_in_wait = 60s;
    }
    // Ends any wait still running, so the runtime can be destroyed.
    ~SignIn() override { tavik::desktop_sign_in::cancel_sign_in(*services.sign_in); }

    // Builds an invocation and passes it through handle_command, expecting the command to be
    // recognised. The reply may settle inside the handler or later from a runtime thread. The
    // default caller is the main window on the workspace.
    std::shared_ptr<AwaitedReply> call(
        const std::string& command, nlohmann::json arguments,
        std::shared_ptr<Caller> window = std::make_shared<Caller>(workspace_url(), "main")) {
        auto reply = std::make_shared<AwaitedReply>();
        tavik::shell::Invocation invocation{command, std::move(arguments), std::move(window), reply};
        EXPECT_TRUE(handle_command(invocation, services));
        return reply;
    }
    std::shared_ptr<AwaitedReply> sign_in(const std::string& state,
                                          const std::string& challenge = kChallenge) {
        return call("desktop_sign_in", {{"challenge", challenge}, {"state", state}});
    }
    // Plays the browser's redirect: it sends the callback GET with kCode and the given state to
    // the loopback port and returns the raw HTTP answer.
    std::string callback(std::uint16_t port, const std::string& state) {
        return round_trip(port, callback_request("code=" + kCode + "&state=" + state));
    }
    // Reads the state currently held in the shared slot through the slot's lock.
    std::optional<std::string> slot() { return **services.sign_in->pending_state.lock(); }

    // The fixture keeps its own handle to the opener shared with services, so tests can inspect
    // the handed URLs and set failure.
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    CommandServices services;
    // Atomic because it is written by the completion path and read by the test thread.
    std::atomic<int> shown = 0;
    // Last, so it is destroyed first: its destructor waits for the jobs, which
    // still reach the members above.
    tavik::shell::TaskRuntime runtime{2};
};

using Answer = AwaitedReply::Answer;

// True only when connect fails with ECONNREFUSED, which the tests take to mean that the listener
// on that port has been closed.
bool refuses_connections(std::uint16_t port) {
    auto socket = connect_to(port);
    return !socket && socket.error() == ECONNREFUSED;
}

}  // namespace

// The full happy path: the browser URL reveals the port, the callback with the matching state gets
// the approved page, and the reply resolves once with the code. The window is also shown once and
// the listener closes.
TEST_F(SignIn, CompletesWithTheCodeAndBringsTheWindowUp) {
    auto reply = sign_in(kStateA);
    const std::uint16_t port = opener->port_of(0);
    ASSERT_NE(port, 0);
    EXPECT_EQ(callback(port, kStateA), kApproved);
    EXPECT_EQ(reply->wait(), Answer(true, kCode));
    EXPECT_EQ(reply->answer_count(), 1u);
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(refuses_connections(port));
    EXPECT_EQ(slot(), kStateA);  // kept until a newer request or a cancellation
}

// Starting a second request rejects the first with kEnded and closes its listener, while the
// second keeps waiting and then completes normally.
TEST_F(SignIn, NewerRequestEndsTheOlderOne) {
    auto first = sign_in(kStateA);
    const std::uint16_t first_port = opener->port_of(0);
    auto second = sign_in(kStateB);
    const std::uint16_t second_port = opener->port_of(1);
    ASSERT_NE(first_port, 0);
    ASSERT_NE(second_port, 0);

    EXPECT_EQ(first->wait(), Answer(false, kEnded));
    EXPECT_TRUE(refuses_connections(first_port));
    EXPECT_FALSE(second->settled());
    EXPECT_EQ(callback(second_port, kStateB), kApproved);
    EXPECT_EQ(second->wait(), Answer(true, kCode));
}

// Two requests with the same state get separate listeners and complete independently; completing
// the second does not settle the first, so a repeated state does not supersede the older request.
TEST_F(SignIn, SameStateTwiceBothWaitOnTheirOwnPorts) {
    auto first = sign_in(kStateA);
    const std::uint16_t first_port = opener->port_of(0);
    auto second = sign_in(kStateA);
    const std::uint16_t second_port = opener->port_of(1);
    ASSERT_NE(first_port, 0);
    ASSERT_NE(second_port, 0);
    EXPECT_NE(first_port, second_port);

    EXPECT_EQ(callback(second_port, kStateA), kApproved);
    EXPECT_EQ(second->wait(), Answer(true, kCode));
    EXPECT_FALSE(first->settled());
    EXPECT_EQ(callback(first_port, kStateA), kApproved);
    EXPECT_EQ(first->wait(), Answer(true, kCode));
}

// Cancelling with nothing pending still resolves with null. Cancelling a waiting request resolves
// the cancel call at once, rejects the waiter with kEnded, closes its port, clears the slot and
// never shows the window.
TEST_F(SignIn, CancelEndsTheWaitingRequestAndIsHarmlessWithNothingPending) {
    auto before = call("desktop_cancel_sign_in", nlohmann::json::object());
    EXPECT_EQ(before->wait(), Answer(true, nullptr));

    auto waiting = sign_in(kStateA);
    const std::uint16_t port = opener->port_of(0);
    ASSERT_NE(port, 0);
    auto cancel = call("desktop_cancel_sign_in", nlohmann::json::object());
    EXPECT_EQ(cancel->wait(0ms), Answer(true, nullptr));  // answered inside the handler
    EXPECT_EQ(waiting->wait(), Answer(false, kEnded));
    EXPECT_TRUE(refuses_connections(port));
    EXPECT_EQ(slot(), std::nullopt);
    EXPECT_EQ(shown, 0);
}

// A 42-byte challenge is refused before anything changes: no browser opens, the slot keeps
// kStateA, and the first request still completes.
TEST_F(SignIn, MalformedSecondRequestLeavesTheFirstAlone) {
    auto first = sign_in(kStateA);
    const std::uint16_t port = opener->port_of(0);
    ASSERT_NE(port, 0);
    auto second = sign_in(kStateB, kChallenge.substr(1));
    EXPECT_EQ(second->wait(), Answer(false, kInvalid));
    EXPECT_EQ(opener->opened(), 1u);
    EXPECT_EQ(slot(), kStateA);
    EXPECT_EQ(callback(port, kStateA), kApproved);
    EXPECT_EQ(first->wait(), Answer(true, kCode));
}

// The second request stores its state and ends the first even though the opener fails. Its own
// listener is then closed, and its reply carries the opener's error text.
TEST_F(SignIn, FailedHandOverStillSupersedesTheFirst) {
    auto first = sign_in(kStateA);
    const std::uint16_t first_port = opener->port_of(0);
    ASSERT_NE(first_port, 0);
    opener->failure = "no default browser";
    auto second = sign_in(kStateB);
    const std::uint16_t second_port = opener->port_of(1);
    EXPECT_EQ(second->wait(), Answer(false, "no default browser"));
    EXPECT_TRUE(refuses_connections(second_port));
    EXPECT_EQ(first->wait(), Answer(false, kEnded));
    EXPECT_EQ(slot(), kStateB);
}

// With a 200ms wait and no callback, the request rejects with kEnded and its listener is closed.
TEST_F(SignIn, EndsAtItsDeadline) {
    services.sign_in_wait = 200ms;
    auto reply = sign_in(kStateA);
    EXPECT_EQ(reply->wait(), Answer(false, kEnded));
    EXPECT_TRUE(refuses_connections(opener->port_of(0)));
}

TEST_F(SignIn, RefusedCallersAndTokensOpenNoBrowser) {
    // Each case breaks one condition: the wrong page, the wrong label, an unreadable URL, a
    // 44-byte challenge, or a state ending in '+'. None of them opens the browser or fills the
    // slot.
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"tavik://localhost/launch.html", "main", kChallenge, kStateA},
        {workspace_url(), "other", kChallenge, kStateA},
        {"", "main", kChallenge, kStateA},  // the URL cannot be read
        {workspace_url(), "main", kChallenge + "=", kStateA},
        {workspace_url(), "main", kChallenge, kStateA.substr(1) + "+"},
    };
    for (const auto& [url, label, challenge, state] : cases) {
        auto reply = call("desktop_sign_in", {{"challenge", challenge}, {"state", state}},
                          std::make_shared<Caller>(url, label));
        EXPECT_EQ(reply->wait(), Answer(false, kInvalid)) << url << " " << label;
    }
    EXPECT_EQ(opener->opened(), 0u);
    EXPECT_EQ(slot(), std::nullopt);
}

TEST_F(SignIn, ArgumentsAreAssembledInOrderBeforeTheBody) {
    // The first missing or non-text argument is reported, challenge before state, then the missing
    // window and the missing sign-in service, all before the body runs, so no browser opens. The
    // service is restored afterwards so that the fixture's destructor can cancel on it.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"state", kStateA}}, "Command desktop_sign_in needs a text argument challenge"},
        {{{"challenge", 1}, {"state", 2}}, "Command desktop_sign_in needs a text argument challenge"},
        {{{"challenge", kChallenge}, {"state", nullptr}},
         "Command desktop_sign_in needs a text argument state"},
    };
    for (const auto& [arguments, error] : cases)
        EXPECT_EQ(call("desktop_sign_in", arguments)->wait(), Answer(false, error)) << arguments.dump();
    EXPECT_EQ(call("desktop_sign_in", nlohmann::json::object(), nullptr)->wait(),
              Answer(false, "Command desktop_sign_in is missing its window argument"));
    services.sign_in = nullptr;
    EXPECT_EQ(call("desktop_sign_in", nlohmann::json::object())->wait(),
              Answer(false, "Command desktop_sign_in is missing its pending argument"));
    services.sign_in = std::make_shared<tavik::desktop_sign_in::BrowserSignIn>();
    EXPECT_EQ(opener->opened(), 0u);
}

// Throwing while the guard is held leaves the slot poisoned, so the next sign-in is rejected with
// the poisoned-lock text and opens no browser.
TEST_F(SignIn, PoisonedSlotFailsTheRequestBeforeTheBrowserOpens) {
    try {
        auto held = services.sign_in->pending_state.lock();
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(sign_in(kStateA)->wait(), Answer(false, "poisoned lock: another task failed inside"));
    EXPECT_EQ(opener->opened(), 0u);
}
