// The receiver and its wait loop over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop_sign_in/sign_in_request.h"
#include "desktop_sign_in/wait_for_callback.h"
#include "loopback_client.h"

using namespace std::chrono_literals;
using namespace tavik::desktop_sign_in;
using namespace tavik::desktop_sign_in::testing;

namespace {

// Both values are 43 characters of letters, digits, hyphen and underscore; a code one character
// shorter is refused below.
const std::string kState = "S7aTe-0123456789_abcdefghijklmnopqrstuvwxyz";
const std::string kCode = "C0dE_9876543210-ABCDEFGHIJKLMNOPQRSTUVWXYZa";

using Outcome = std::expected<std::string, std::string>;

// One wait_for_callback on its own thread, as the blocking pool would run it.
class Waiting {
public:
    // Opens a loopback listener, puts the expected state in the shared slot, and starts the wait
    // on its own thread with a deadline limit from now. The final parameter is a callback that
    // here only counts its calls. The lambda captures this, so a Waiting must stay where it was
    // built.
    explicit Waiting(std::chrono::steady_clock::duration limit = 60s) {
        auto listener = LoopbackListener::open();
        EXPECT_TRUE(listener.has_value());
        port = listener->port();
        **pending->pending_state.lock() = kState;
        WaitParameters parameters{pending,
                                  kState,
                                  std::move(*listener),
                                  *redirect_uri(port),
                                  std::chrono::steady_clock::now() + limit,
                                  [this] { ++shown; }};
        outcome = std::async(std::launch::async, [parameters = std::move(parameters)]() mutable {
            return wait_for_callback(std::move(parameters));
        });
    }
    // A failed test must not leave the loop running.
    ~Waiting() { cancel_sign_in(*pending); }

    bool finished() { return outcome.wait_for(0s) == std::future_status::ready; }
    Outcome result() {
        // The bounded wait records a failure if the loop has not returned within 15 seconds. get
        // may be called only once per Waiting.
        EXPECT_EQ(outcome.wait_for(15s), std::future_status::ready);
        return outcome.get();
    }

    std::shared_ptr<BrowserSignIn> pending = std::make_shared<BrowserSignIn>();
    std::uint16_t port = 0;
    std::atomic<int> shown = 0;
    // As the last declared member, it is destroyed first, after the destructor body has cancelled.
    // A future from std::async blocks in its destructor until the task finishes, so the thread is
    // joined here.
    std::future<Outcome> outcome;
};

// Writes each byte as % and two upper-case hex digits, high nibble first; for example, 'A' (0x41)
// becomes %41. Even unreserved characters therefore arrive escaped.
std::string escape_every_byte(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text)
        escaped += {'%', hex[c >> 4], hex[c & 15]};
    return escaped;
}

// A head of exactly `size` bytes that is a valid callback.
std::string callback_head_of_size(std::size_t size) {
    const std::string start =
        "GET /tavik/desktop/callback?code=" + kCode + "&state=" + kState + " HTTP/1.1\r\nX-Padding: ";
    // Subtracting 4 leaves room for the closing blank line, so the padding makes the whole head
    // exactly size bytes. size must be at least start.size() + 4.
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

bool refuses_connections(std::uint16_t port) {
    // Once the loop has finished, its listener is closed, so a fresh connect fails with
    // ECONNREFUSED. Any other failure, or a success, counts as not refusing.
    auto socket = connect_to(port);
    return !socket && socket.error() == ECONNREFUSED;
}

// How the receiver answers one request: the approval reply, the refusal reply, or an empty reply.
enum class Answer { approved, refused, none };

struct Case {
    const char* name;
    std::string request;
    Answer answer;
};

}  // namespace

TEST(CallbackReceiver, JudgesEachRequestAndKeepsWaitingUntilAValidCallback) {
    const std::string good = "code=" + kCode + "&state=" + kState;
    // The code with its 21st character replaced by '+': still 43 bytes, but refused because '+'
    // decodes to a space.
    const std::string with_plus = kCode.substr(0, 20) + "+" + kCode.substr(21);
    // Three groups of cases: requests approved at once, requests refused with a reply, and
    // requests dropped with no reply at all. A head of 4096 bytes is served, while 4097 is
    // dropped.
    const Case cases[] = {
        {"code first", callback_request(good), Answer::approved},
        {"state first", callback_request("state=" + kState + "&code=" + kCode), Answer::approved},
        {"percent-escaped values",
         callback_request("code=" + escape_every_byte(kCode) + "&state=" + escape_every_byte(kState)),
         Answer::approved},
        {"empty pieces are skipped", callback_request("&code=" + kCode + "&&state=" + kState + "&"),
         Answer::approved},
        {"no HTTP version", "GET /tavik/desktop/callback?" + good + "\r\n\r\n", Answer::approved},
        {"version and headers are not examined",
         "GET /tavik/desktop/callback?" + good + " HTTP/7\r\nContent-Length: 0\r\nHost: x\r\n\r\n",
         Answer::approved},
        {"trailing Unicode white space is trimmed",
         "GET /tavik/desktop/callback?" + good + "\xC2\xA0\t\r\n\r\n", Answer::approved},
        {"head of exactly 4096 bytes", callback_head_of_size(4096), Answer::approved},

        {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", Answer::refused},
        {"HEAD", "HEAD /tavik/desktop/callback?" + good + " HTTP/1.1\r\n\r\n", Answer::refused},
        {"POST", "POST /tavik/desktop/callback?" + good + " HTTP/1.1\r\n\r\n", Answer::refused},
        {"lower-case method", "get /tavik/desktop/callback?" + good + " HTTP/1.1\r\n\r\n", Answer::refused},
        {"no target", "GET\r\n\r\n", Answer::refused},
        {"empty target between two spaces", "GET  /tavik/desktop/callback?" + good + "\r\n\r\n",
         Answer::refused},
        {"no query", "GET /tavik/desktop/callback HTTP/1.1\r\n\r\n", Answer::refused},
        {"longer path", "GET /tavik/desktop/callbacks?" + good + " HTTP/1.1\r\n\r\n", Answer::refused},
        {"third parameter", callback_request(good + "&x=1"), Answer::refused},
        {"42-byte code", callback_request("code=" + kCode.substr(1) + "&state=" + kState), Answer::refused},
        {"wrong state", callback_request("code=" + kCode + "&state=" + kCode), Answer::refused},
        {"no state", callback_request("code=" + kCode + "&code=" + kCode), Answer::refused},
        {"+ decodes to a space", callback_request("code=" + with_plus + "&state=" + kState), Answer::refused},

        {"head of 4097 bytes", callback_head_of_size(4097), Answer::none},
        {"lone LF line ends", "GET /tavik/desktop/callback?" + good + " HTTP/1.1\nHost: x\n\n", Answer::none},
        {"request line followed by nothing", "GET /tavik/desktop/callback?" + good + " HTTP/1.1\r\n",
         Answer::none},
        {"invalid UTF-8 in the request line", "GET /tavik/desktop/callback?" + good + "\xFF HTTP/1.1\r\n\r\n",
         Answer::none},
        {"invalid UTF-8 in a header",
         "GET /tavik/desktop/callback?" + good + " HTTP/1.1\r\nX: \xC0\xAF\r\n\r\n", Answer::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh receiver, so an earlier case cannot leave it satisfied or closed.
        Waiting waiting;
        const std::string reply = round_trip(waiting.port, c.request);
        if (c.answer == Answer::approved) {
            EXPECT_EQ(reply, kApproved);
        } else {
            // After a refused or dropped request the loop must still be waiting and must not have
            // run the callback. It must then approve a valid callback on the same port.
            EXPECT_EQ(reply, c.answer == Answer::refused ? kRefused : "");
            EXPECT_FALSE(waiting.finished());
            EXPECT_EQ(waiting.shown, 0);
            EXPECT_EQ(round_trip(waiting.port, callback_request(good)), kApproved);
        }
        // Every case ends with the code delivered, the callback run exactly once, and the listener
        // closed.
        EXPECT_EQ(waiting.result(), Outcome(kCode));
        EXPECT_EQ(waiting.shown, 1);
        EXPECT_TRUE(refuses_connections(waiting.port));
    }
}

TEST(CallbackReceiver, SilentClientIsDroppedWithoutAReplyAndTheNextIsServed) {
    Waiting waiting;
    auto silent = connect_to(waiting.port);
    ASSERT_TRUE(silent.has_value());
    const auto start = std::chrono::steady_clock::now();
    // The valid request is sent while the silent connection is still open, and it must still be
    // approved.
    auto second = std::async(std::launch::async, [&] {
        return round_trip(waiting.port, callback_request("code=" + kCode + "&state=" + kState));
    });
    EXPECT_EQ(read_to_end(*silent), "");
    const auto dropped_after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(dropped_after, 1500ms);  // the read time-out, not an early give-up
    EXPECT_LT(dropped_after, 12s);
    EXPECT_EQ(second.get(), kApproved);
    EXPECT_EQ(waiting.result(), Outcome(kCode));
}

TEST(CallbackReceiver, TricklingClientIsDroppedOnceItsHeadTimeIsUp) {
    Waiting waiting;
    auto slow = connect_to(waiting.port);
    ASSERT_TRUE(slow.has_value());
    // One byte every half second keeps each read inside its time-out, but the
    // head as a whole takes far longer than a browser would.
    const auto start = std::chrono::steady_clock::now();
    auto trickle = std::async(std::launch::async, [&] {
        for (char c : callback_request("code=" + kCode + "&state=" + kState)) {
            send_text(*slow, std::string_view(&c, 1));
            std::this_thread::sleep_for(500ms);
            // Stops after 8 seconds so the helper thread ends even if the receiver never drops it.
            if (std::chrono::steady_clock::now() - start > 8s) break;
        }
    });
    EXPECT_EQ(read_to_end(*slow), "");
    // The drop must come within 6 seconds, while the trickle alone would run on to its 8-second
    // cut-off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    cancel_sign_in(*waiting.pending);  // the loop is free again and sees the cancellation
    // The trickled request never completed, so the wait ends on cancellation with kRequestEnded
    // rather than a code.
    EXPECT_EQ(waiting.result(), Outcome(std::unexpected(std::string(kRequestEnded))));
    // Joins the trickling thread before the socket and start time it captured by reference go out
    // of scope.
    trickle.get();
}

TEST(CallbackReceiver, EndsAtTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    Waiting waiting(300ms);
    EXPECT_EQ(waiting.result(), Outcome(std::unexpected(std::string(kRequestEnded))));
    // The wait must not end before its 300 ms deadline; ending there runs no callback and closes
    // the listener.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(waiting.shown, 0);
    EXPECT_TRUE(refuses_connections(waiting.port));
}

TEST(CallbackReceiver, EndsWhenTheSlotIsEmptiedReplacedOrPoisoned) {
    // All three waits run at once. Their slots are emptied, overwritten with a value other than
    // the expected state, or poisoned by a throw while the lock is held. Each of these makes the
    // loop end with kRequestEnded and close its port.
    Waiting cancelled;
    cancel_sign_in(*cancelled.pending);
    Waiting replaced;
    **replaced.pending->pending_state.lock() = kCode;
    Waiting poisoned;
    try {
        auto slot = poisoned.pending->pending_state.lock();
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    for (Waiting* waiting : {&cancelled, &replaced, &poisoned}) {
        EXPECT_EQ(waiting->result(), Outcome(std::unexpected(std::string(kRequestEnded))));
        EXPECT_TRUE(refuses_connections(waiting->port));
    }
}
