// The command channel: the bridge's messages through the permission gate to the handler and back.
#include "shell/channel/command_channel.h"

#include <atomic>
#include <cstdio>

#include "config/permissions.h"
#include "shell/app/command.h"
#include "shell/base/gobject_ptr.h"
#include "shell/base/main_thread.h"
#include "shell/base/random_hex.h"
#include "shell/channel/channel_message.h"
#include "shell/channel/user_script.h"

namespace tavik::shell {

namespace {

// The page script below reaches the handler by this name.
constexpr const char* kHandlerName = "tavik";

// Every call carries a secret that only the page-side code injected into the
// top frame holds: the engine does not tell which frame or world posted a
// message, so sub-frames and other script worlds are refused this way.
const std::string& run_secret() {
    static const std::string secret = random_hex(32);
    return secret;
}

// The functions it needs are taken at document start, before any page script
// can replace them. The call travels as one JSON text, so anything the page
// passes either becomes JSON here or the call is refused at once, and the
// calling document's own URL goes with it. Errors reach the page as plain
// strings.
std::string page_script(const std::string& secret) {
    std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavik;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const then = Promise.prototype.then;
  const reject = Promise.reject.bind(Promise);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const text = String;
  const here = window.location;
  const secret = "@SECRET@";
  const plainData = (key, value) => {
    const kind = typeof value;
    if (kind === "function" || kind === "symbol") throw kind + " values cannot be sent";
    return value;
  };
  const reason = (error) => typeof error === "string" ? error
    : error && typeof error.message === "string" ? error.message : text(error);
  window.__TAVIK_IPC__ = {
    invoke: (command, args) => {
      let name = "";
      let call;
      try {
        name = text(command);
        call = '{"secret":"' + secret + '","href":' + stringify(here.href) + ',"command":' + stringify(name) +
          ',"args":' + stringify(args === undefined ? {} : args, plainData) + "}";
      } catch (error) {
        return reject("Command " + name + " has arguments that are not JSON data: " + reason(error));
      }
      return then.call(post(call), (answer) => {
        const reply = parse(answer);
        if (reply.ok) return reply.value;
        throw reply.error;
      }, (error) => { throw reason(error); });
    },
  };
})();
)JS";
    script.replace(script.find("@SECRET@"), 8, secret);
    return script;
}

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
        if (answered_.exchange(true)) return;
        // Texts from the system may hold bytes that are not UTF-8; they must not stop the reply.
        std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        post_to_main([reply = reply_, context = context_, text = std::move(text)] {
            auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        });
    }

    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
    std::atomic<bool> answered_{false};
};

// The calling window as it was when the call arrived: the URL of the
// document it had committed, and its focus.
class WindowSnapshot : public CommandWindow {
public:
    explicit WindowSnapshot(const ShownPage& page) : label_(page.label) {
        auto parsed = url::Url::parse(page.committed.uri());
        if (parsed) {
            url_ = *parsed;
        } else {
            url_ = std::unexpected(parsed.error());
        }
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(page.view));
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
    std::shared_ptr<ShownPage> page;
};

std::string message_json(JSCValue* message) {
    GFreePtr<char> json(jsc_value_to_json(message, 0));
    if (json) return json.get();
    // Values JSON cannot hold; the exception stays with the engine's context otherwise.
    jsc_context_clear_exception(jsc_value_get_context(message));
    return "null";
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* channel = static_cast<Channel*>(data);
    auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message));
    auto call = decode_channel_message(message_json(message), run_secret());
    if (!call) {
        answer->reject(config::not_allowed_text(call.error().command));
        return TRUE;
    }
    const ShownPage& page = *channel->page;
    if (page.view == nullptr) {  // the window is being destroyed
        answer->reject(config::not_allowed_text(call->command));
        return TRUE;
    }
    // The grant is tested against the document the web view has committed. A
    // call from a document that is no longer the one shown (its message
    // overtaken by the next document's commit) is refused.
    auto window = std::make_shared<WindowSnapshot>(page);
    auto shown = window->current_url();
    auto caller = url::Url::parse(call->page_url);
    if (!shown || !caller || !same_origin_and_credentials(*shown, *caller)) {
        answer->reject(config::not_allowed_text(call->command));
        return TRUE;
    }
    auto allowed = channel->app.context().access.authorize(
        call->command, config::CommandCaller{page.label, page.label, &*shown});
    if (!allowed) {
        answer->reject(allowed.error());
        return TRUE;
    }
    Invocation invocation{call->command, std::move(call->arguments), window, answer};
    const CommandHandler* handler = channel->app.command_handler();
    if (handler == nullptr || !*handler || !(*handler)(channel->app, invocation))
        answer->reject(unknown_command_text(invocation.command));
    return TRUE;
}

}  // namespace

void attach_command_channel(WebKitUserContentManager* content, std::shared_ptr<ShownPage> page,
                            AppHandle app) {
    auto* channel = new Channel{std::move(app), std::move(page)};
    g_signal_connect_data(
        content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
        G_CALLBACK(on_message), channel, [](gpointer data, GClosure*) { delete static_cast<Channel*>(data); },
        GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    add_document_start_script(content, page_script(run_secret()).c_str(),
                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
}

}  // namespace tavik::shell
