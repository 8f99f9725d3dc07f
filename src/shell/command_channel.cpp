/*
 * Connects a web view's top frame to the application's command handler through a WebKit script
 * message handler. attach_command_channel injects a document-start script that keeps private
 * copies of postMessage and JSON.parse and exposes invoke, which posts the command, its args and a
 * per-process secret. on_message checks the secret, snapshots the calling window, asks the access
 * policy, then passes an Invocation to the handler. Every answer, refusals included, goes through
 * one ScriptReply. ScriptReply sends at most one JSON envelope, {ok, value} or {ok, error}, always
 * from the main thread, and the page script returns the value or throws the error.
 */
#include "shell/command_channel.h"

#include <sys/random.h>

#include <atomic>
#include <cstdio>

#include "shell/command.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace tavik::shell {

namespace {

// Names both the handler the page reaches through window.webkit.messageHandlers and the detail of
// the signal connected in attach_command_channel, so one constant keeps the two in step.
constexpr const char* kHandlerName = "tavik";

// Every call carries a secret that only the page-side code injected into the
// top frame holds: the engine does not tell which frame or world posted a
// message, so sub-frames and other script worlds are refused this way.
std::string make_secret() {
    // 32 random bytes become 64 lowercase hex characters, so the secret can sit inside a
    // single-quoted script literal without any escaping.
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may fill fewer bytes than asked, or return -1 when interrupted; the loop keeps
        // calling until all 32 are filled.
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char b : bytes)
        secret += {hex[b >> 4], hex[b & 15]};
    return secret;
}

const std::string& run_secret() {
    // A function-local static, made once per process on first use with thread-safe initialization
    // and shared by every web view's channel.
    static const std::string secret = make_secret();
    return secret;
}

// The functions it needs are taken at document start, before any page script
// can replace them. Errors reach the page as plain strings.
std::string page_script(const std::string& secret) {
    // If the handler is not visible to this page, the script leaves window.__TAVIK_IPC__ undefined
    // instead of failing. invoke returns the promise from postMessage, and a reply with ok false
    // becomes a rejection carrying the error string.
    return "(() => {\n"
           "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
           "  const channel = handlers && handlers." +
           std::string(kHandlerName) +
           ";\n"
           "  if (!channel) return;\n"
           "  const post = channel.postMessage.bind(channel);\n"
           "  const parse = JSON.parse;\n"
           "  const secret = '" +
           secret +
           "';\n"
           "  window.__TAVIK_IPC__ = {\n"
           "    invoke: (command, args) => post({ secret, command, args }).then((answer) => {\n"
           "      const reply = parse(answer);\n"
           "      if (reply.ok) return reply.value;\n"
           "      throw reply.error;\n"
           "    }),\n"
           "  };\n"
           "})();\n";
}

// Answers one script message. It is held by a shared_ptr that reaches the handler inside
// Invocation, so the answer can come later and from another thread.
class ScriptReply : public CommandReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectPtr<JSCContext>::retain(context)) {}

    ~ScriptReply() override {
        // The last owner may be a worker thread; WebKit objects are released on the main thread.
        post_to_main(
            [reply = reply_, context = std::move(context_)] { webkit_script_message_reply_unref(reply); });
    }

    void resolve(nlohmann::json value) override { send({{"ok", true}, {"value", std::move(value)}}); }
    void reject(std::string error) override { send({{"ok", false}, {"error", std::move(error)}}); }

private:
    void send(nlohmann::json envelope) {
        // exchange lets only the first resolve or reject send anything. Later calls are ignored,
        // including the reject that follows when a handler answered and then returned false.
        if (answered_.exchange(true)) return;
        // The envelope is serialized on the calling thread; only the JSC string and the reply call
        // touch WebKit, on the main thread. The task holds its own reference to the context.
        post_to_main([reply = reply_, context = context_, text = envelope.dump()] {
            auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        });
    }

    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
    std::atomic<bool> answered_{false};
};

// The calling window as it was when the call arrived.
class WindowSnapshot : public CommandWindow {
public:
    // A null URI is parsed as an empty string, and a parse failure is kept as the error
    // current_url returns. has_focus is an error when the view's toplevel is not a GtkWindow.
    WindowSnapshot(std::string label, WebKitWebView* view) : label_(std::move(label)) {
        const char* uri = webkit_web_view_get_uri(view);
        auto parsed = url::Url::parse(uri != nullptr ? uri : "");
        if (parsed) {
            url_ = *parsed;
        } else {
            url_ = std::unexpected(parsed.error());
        }
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(toplevel)) {
            focused_ = gtk_window_is_active(GTK_WINDOW(toplevel));
        } else {
            focused_ = std::unexpected(std::string("the web view has no window"));
        }
    }
    std::string_view label() const override { return label_; }
    std::expected<url::Url, std::string> current_url() const override { return url_; }
    std::expected<bool, std::string> has_focus() const override { return focused_; }

private:
    std::string label_;
    std::expected<url::Url, std::string> url_ = std::unexpected(std::string());
    std::expected<bool, std::string> focused_ = false;
};

struct Channel {
    AppHandle app;
    std::string label;
    WebKitWebView* view;  // the channel lives as long as the view's content manager
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    // The Channel given as user data when the signal was connected.
    auto* channel = static_cast<Channel*>(data);
    // Made first so every early return below can reject through it.
    auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message));
    GFreePtr<char> json(jsc_value_to_json(message, 0));
    // With exceptions off, bad JSON parses to a discarded value, which fails is_object and is
    // refused below.
    auto call = nlohmann::json::parse(json ? json.get() : "null", nullptr, false);
    std::string command;
    if (call.is_object() && call.contains("command") && call["command"].is_string()) {
        command = call["command"].get<std::string>();
    }
    // Built before the secret check so a refusal names the command that was asked for, or an empty
    // name when no string command was given.
    const std::string refusal = "Command " + command + " not allowed by ACL";
    if (!call.is_object() || call.value("secret", std::string()) != run_secret()) {
        answer->reject(refusal);
        return TRUE;
    }
    // The grant is tested against the page the web view shows at this moment.
    auto window = std::make_shared<WindowSnapshot>(channel->label, channel->view);
    auto page = window->current_url();
    // page is null when the current URI did not parse, so the policy sees a caller with no page.
    // The label fills both caller fields because the window and the web view share it.
    auto allowed = channel->app.context().access.authorize(
        command, config::CommandCaller{channel->label, channel->label, page ? &*page : nullptr});
    if (!allowed) {
        answer->reject(allowed.error());
        return TRUE;
    }
    // Args that are missing or not an object become an empty object, so the handler always
    // receives an object.
    Invocation invocation{
        command, call.contains("args") && call["args"].is_object() ? call["args"] : nlohmann::json::object(),
        window, answer};
    const CommandHandler* handler = channel->app.command_handler();
    // A missing handler, an empty function, or a handler that returns false all give the
    // unknown-command text. TRUE is returned on every path because answer either already replied
    // or still holds the reply.
    if (handler == nullptr || !*handler || !(*handler)(channel->app, invocation))
        answer->reject(unknown_command_text(command));
    return TRUE;
}

}  // namespace

void attach_command_channel(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
                            AppHandle app) {
    // Freed by the destroy notify below when the handler is disconnected, at the latest when the
    // content manager is finalized.
    auto* channel = new Channel{std::move(app), std::move(label), view};
    // The signal detail limits this connection to messages posted to kHandlerName.
    g_signal_connect_data(
        content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
        G_CALLBACK(on_message), channel, [](gpointer data, GClosure*) { delete static_cast<Channel*>(data); },
        GConnectFlags{});
    // nullptr registers the handler in the default script world, the same world the user script
    // below runs in.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    // Injected only into the top frame and at document start, so sub-frames never see the secret
    // and page scripts run only after the functions were captured.
    WebKitUserScript* script =
        webkit_user_script_new(page_script(run_secret()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);  // boxed type: the manager keeps its own reference
}

}  // namespace tavik::shell
