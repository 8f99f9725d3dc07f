// Runs the generated script in a real JavaScript engine with a stubbed
// location and command object, and reads back what a page would see.
#include "launch/initialization_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <string>

#include "launch/launch_page.h"
#include "shell/base/gobject_ptr.h"

using tavik::launch::bridge_template;
using tavik::launch::initialization_script;
using tavik::launch::js_string_literal;
using tavik::launch::page_url;
using tavik::shell::GFreePtr;
using tavik::shell::GObjectPtr;
using tavik::url::Url;

namespace {

// The workspace URL handed to the script; the launch page should receive exactly this href.
const char* const kHostedUrl = "https://app.tavik.app/";

// A page: a fresh global object with `window`, `location` and a recording
// command object, then the initialization script, as the window injects it.
class Page {
public:
    // Builds a fresh JavaScriptCore context with a global window and a location whose href is the
    // given page. It also defines a __TAVIK_IPC__.invoke that records the argument count, command,
    // arguments and their keys into calls and returns a recognisable string. The initialization
    // script then runs, as the window would run it.
    explicit Page(const std::string& href) : context_(GObjectPtr<JSCContext>::adopt(jsc_context_new())) {
        run("var window = globalThis; var location = { href: " + js_string_literal(href) +
            " }; var calls = [];"
            "window.__TAVIK_IPC__ = { invoke: function () {"
            "  calls.push({ count: arguments.length, command: arguments[0], args: arguments[1],"
            "               keys: arguments[1] === undefined ? null : Object.keys(arguments[1]) });"
            "  return 'promise of ' + arguments[0]; } };");
        auto hosted = Url::parse(kHostedUrl);
        // page_url() is the launch page URL that the script compares location.href against.
        run(initialization_script(page_url(), *hosted));
    }

    // Evaluates `code` and returns JSON.stringify of its value, or "throws: <message>".
    std::string run(const std::string& code) {
        // Wraps the code in eval inside JSON.stringify so any value comes back as text, and passes
        // the code as a JS string literal so quotes and newlines in it survive. Statements work
        // too, because eval returns the value of the last expression.
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(
            context_.get(), ("JSON.stringify(eval(" + js_string_literal(code) + "))").c_str(), -1));
        // The exception is cleared after its message is read, so the next run on the same page
        // starts clean.
        if (JSCException* exception = jsc_context_get_exception(context_.get())) {
            std::string message = std::string("throws: ") + jsc_exception_get_message(exception);
            jsc_context_clear_exception(context_.get());
            return message;
        }
        // JSON.stringify(undefined) yields undefined rather than a string, so that case is
        // reported by name.
        if (jsc_value_is_undefined(value.get())) return "undefined";
        GFreePtr<char> text(jsc_value_to_string(value.get()));
        return text.get();
    }

private:
    GObjectPtr<JSCContext> context_;
};

}  // namespace

// On the launch page, with or without a fragment, the script only sets tavikWorkspaceUrl and
// installs no bridge.
TEST(InitializationScript, LaunchPageGetsTheWorkspaceUrlAndNoBridge) {
    for (const char* href : {"tavik://localhost/launch.html", "tavik://localhost/launch.html#retry"}) {
        Page page(href);
        EXPECT_EQ(page.run("window.tavikWorkspaceUrl"), "\"https://app.tavik.app/\"") << href;
        EXPECT_EQ(page.run("'__TAVIK_DESKTOP__' in window"), "false") << href;
    }
}

TEST(InitializationScript, HostedPagesGetTheFrozenBridgeOnly) {
    for (const char* href : {"https://app.tavik.app/", "https://acme.tavik.app/x?y#z",
                             "tavik://localhost/launch.html?x", "tavik://localhost/other.html"}) {
        Page page(href);
        EXPECT_EQ(page.run("typeof window.tavikWorkspaceUrl"), "\"undefined\"") << href;
        EXPECT_EQ(page.run("window.__TAVIK_DESKTOP__.platform"), "\"linux\"") << href;
    }
    Page page("https://app.tavik.app/");
    EXPECT_EQ(page.run("Object.getOwnPropertyDescriptor(window, '__TAVIK_DESKTOP__').writable"), "false");
    EXPECT_EQ(page.run("Object.getOwnPropertyDescriptor(window, '__TAVIK_DESKTOP__').enumerable"), "false");
    EXPECT_EQ(page.run("Object.getOwnPropertyDescriptor(window, '__TAVIK_DESKTOP__').configurable"), "false");
    EXPECT_EQ(page.run("Object.isFrozen(window.__TAVIK_DESKTOP__)"), "true");
    EXPECT_EQ(page.run("Object.keys(window.__TAVIK_DESKTOP__)"),
              R"(["platform","windowAction","notify","signIn","cancelSignIn"])");
}

// In sloppy mode the assignments and deletes fail silently and change nothing. In strict mode each
// attempt throws a TypeError, which the wrapper turns into true.
TEST(InitializationScript, PagesCannotReplaceOrChangeTheBridge) {
    Page page("https://app.tavik.app/");
    page.run(
        "window.__TAVIK_DESKTOP__ = 1; delete window.__TAVIK_DESKTOP__;"
        "window.__TAVIK_DESKTOP__.platform = 'evil'; window.__TAVIK_DESKTOP__.extra = 1;"
        "delete window.__TAVIK_DESKTOP__.notify;");
    EXPECT_EQ(page.run("window.__TAVIK_DESKTOP__.platform"), "\"linux\"");
    EXPECT_EQ(page.run("typeof window.__TAVIK_DESKTOP__.notify + typeof window.__TAVIK_DESKTOP__.extra"),
              "\"functionundefined\"");
    const char* strict_attempts[] = {
        "window.__TAVIK_DESKTOP__ = 1",
        "delete window.__TAVIK_DESKTOP__",
        "Object.defineProperty(window, '__TAVIK_DESKTOP__', { value: 2 })",
        "window.__TAVIK_DESKTOP__.signIn = () => 'stolen'",
    };
    for (const char* attempt : strict_attempts) {
        std::string code = std::string("(function () { 'use strict'; try { ") + attempt +
                           "; return 'no error'; } catch (e) { return e instanceof TypeError; } })()";
        EXPECT_EQ(page.run(code), "true") << attempt;
    }
}

// The methods are destructured first to show they work without this. Each call passes the command
// name and, where the method takes arguments, a single object built from them; notify and
// cancelSignIn pass only the command, giving count 1.
TEST(InitializationScript, MethodsPassExactlyTheirArgumentObjects) {
    Page page("https://app.tavik.app/");
    // Detached from the object: the methods do not use `this`.
    EXPECT_EQ(
        page.run("const { windowAction, notify, signIn, cancelSignIn } = window.__TAVIK_DESKTOP__;"
                 "[windowAction('minimize'), notify(), signIn('c', 's'), signIn(), cancelSignIn()]"),
        R"(["promise of desktop_window_action","promise of desktop_notification",)"
        R"("promise of desktop_sign_in","promise of desktop_sign_in","promise of desktop_cancel_sign_in"])");
    EXPECT_EQ(
        page.run("calls[0]"),
        R"({"count":2,"command":"desktop_window_action","args":{"action":"minimize"},"keys":["action"]})");
    EXPECT_EQ(page.run("calls[1]"), R"({"count":1,"command":"desktop_notification","keys":null})");
    EXPECT_EQ(page.run("calls[2]"),
              R"({"count":2,"command":"desktop_sign_in","args":{"challenge":"c","state":"s"},)"
              R"("keys":["challenge","state"]})");
    // Missing arguments are passed on as undefined for the command layer to refuse.
    EXPECT_EQ(page.run("calls[3].keys.join() + ':' + (calls[3].args.challenge === undefined)"),
              "\"challenge,state:true\"");
    EXPECT_EQ(page.run("calls[4]"), R"({"count":1,"command":"desktop_cancel_sign_in","keys":null})");
}

// Replacing __TAVIK_IPC__ redirects later calls, and removing it makes a call throw TypeError,
// while the bridge itself stays intact.
TEST(InitializationScript, CommandObjectIsLookedUpAtEachCall) {
    Page page("https://app.tavik.app/");
    EXPECT_EQ(
        page.run(
            "window.__TAVIK_IPC__ = { invoke: (c) => 'replaced ' + c }; window.__TAVIK_DESKTOP__.notify()"),
        "\"replaced desktop_notification\"");
    EXPECT_EQ(
        page.run("window.__TAVIK_IPC__ = undefined;"
                 "try { window.__TAVIK_DESKTOP__.notify(); 'called' } catch (e) { e instanceof TypeError }"),
        "true");
    EXPECT_EQ(page.run("window.__TAVIK_DESKTOP__.platform"), "\"linux\"");
}

TEST(InitializationScript, TemplateShapeAndLiteralEscaping) {
    // Pins the template's layout: 10 newlines, its opening lines and the platform placeholder
    // line. It also checks that the full script leaves no placeholder behind. js_string_literal
    // escapes the double quote, backslash, newline, carriage return and tab but leaves single
    // quotes alone.
    std::string_view t = bridge_template;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 10);
    EXPECT_TRUE(t.ends_with("});\n"));
    EXPECT_TRUE(
        t.starts_with("Object.defineProperty(window, '__TAVIK_DESKTOP__', {\n  value: Object.freeze({\n"));
    EXPECT_NE(t.find("    platform: '__TAVIK_PLATFORM__',\n"), std::string_view::npos);
    EXPECT_EQ(js_string_literal("a\"b\\c\nd\re\tf'g"), R"("a\"b\\c\nd\re\tf'g")");
    auto script = initialization_script(page_url(), *Url::parse(kHostedUrl));
    // The script compares location.href, with its fragment stripped, against the launch URL. It
    // then either sets the workspace URL or installs the bridge in the else branch, which is why
    // it ends with the template's closing followed by " }".
    EXPECT_TRUE(script.starts_with(
        "if (location.href.split('#')[0] === \"tavik://localhost/launch.html\") "
        "{ window.tavikWorkspaceUrl = \"https://app.tavik.app/\"; } else { Object.defineProperty("));
    EXPECT_TRUE(script.ends_with("});\n }"));
    EXPECT_EQ(script.find("__TAVIK_PLATFORM__"), std::string::npos);
}
