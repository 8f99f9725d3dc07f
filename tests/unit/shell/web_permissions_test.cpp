/*
 * Runs notification_denial_script in a bare JavaScriptCore context, with or without a fake
 * Notification whose permission reads "default" and whose requestPermission resolves "denied". It
 * then checks what the page sees. After the script, permission reads "denied" through a getter,
 * and requestPermission answers denied both to a callback and through a Promise. Without a
 * Notification, the script must not create one.
 */
#include "shell/web_permissions.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "shell/gobject_ptr.h"

using tavik::shell::GObjectPtr;

namespace {

// A JavaScript context with a stand-in of the engine's Notification API that
// behaves as the engine does for a request made without a user gesture.
class Page {
public:
    // adopt takes over the new context's reference, so the wrapper releases it.
    explicit Page(bool with_api) : context_(GObjectPtr<JSCContext>::adopt(jsc_context_new())) {
        // The fake API is installed before the script runs, so the script works on whatever is
        // already there.
        if (with_api) {
            run(R"(globalThis.Notification = function Notification() {};
                   Object.defineProperty(Notification, "permission", { get: () => "default", configurable: true });
                   Notification.requestPermission = () => Promise.resolve("denied");)");
        }
        run(tavik::shell::notification_denial_script());
    }

    std::string run(const std::string& code) {
        // A length of -1 makes the engine read the code up to its terminating zero.
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context_.get(), code.c_str(), -1));
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            std::string message = jsc_exception_get_message(exception);
            // The exception is cleared so the next run starts clean and reports only its own
            // error.
            jsc_context_clear_exception(context_.get());
            return "threw: " + message;
        }
        tavik::shell::GFreePtr<char> text(jsc_value_to_string(value.get()));
        return text.get();
    }

private:
    GObjectPtr<JSCContext> context_;
};

}  // namespace

TEST(WebNotifications, PermissionAndRequestBothSayDenied) {
    Page page(true);
    EXPECT_EQ(page.run("Notification.permission"), "denied");
    EXPECT_EQ(page.run(R"(globalThis.seen = [];
                Notification.requestPermission((v) => seen.push("callback:" + v)).then((v) => seen.push("promise:" + v)) instanceof Promise)"),
              "true");
    // Promise jobs run when the evaluation returns to the engine's loop.
    page.run("0");
    EXPECT_EQ(page.run("seen.sort().join()"), "callback:denied,promise:denied");
    EXPECT_EQ(page.run("Notification.permission"), "denied");
    // permission must still be an accessor property, not a plain value.
    EXPECT_EQ(page.run("typeof Object.getOwnPropertyDescriptor(Notification, 'permission').get"), "function");
}

TEST(WebNotifications, APageWithoutTheApiStaysWithout) {
    Page page(false);
    EXPECT_EQ(page.run("typeof Notification"), "undefined");
}
