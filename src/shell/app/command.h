// What the command channel hands to the application's command handler: the
// command name, the page's argument object, the calling window and a reply
// that settles the page's promise exactly once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "url/url.h"

namespace tavik::shell {

class AppHandle;

// The calling window as the commands see it. Implemented over GTK and WebKit
// by the shell; tests give their own.
class CommandWindow {
public:
    virtual ~CommandWindow() = default;
    virtual std::string_view label() const = 0;  // the window's and its web view's label
    // The URL of the document the web view shows now.
    virtual std::expected<url::Url, std::string> current_url() const = 0;
    virtual std::expected<bool, std::string> has_focus() const = 0;
};

// Settles the page's promise. Usable from any thread; only the first answer counts.
class CommandReply {
public:
    virtual ~CommandReply() = default;
    virtual void resolve(nlohmann::json value) = 0;
    virtual void reject(std::string error) = 0;
};

struct Invocation {
    std::string command;
    nlohmann::json arguments;  // always an object
    std::shared_ptr<CommandWindow> window;
    std::shared_ptr<CommandReply> reply;
};

// Returns false for a command it does not know; the channel then rejects the
// call with its own text.
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;

// A page argument that must be present and a JSON string.
std::expected<std::string, std::string> text_argument(const Invocation& call, std::string_view key);

std::string unknown_command_text(std::string_view command);

}  // namespace tavik::shell
