// The commands' argument helpers and the unknown-command text.
#include "shell/app/command.h"

namespace tavik::shell {

// A missing key and a value that is not a JSON string give the same error, naming both; for
// example, command open and key path give "Command open needs a text argument path".
std::expected<std::string, std::string> text_argument(const Invocation& call, std::string_view key) {
    auto found = call.arguments.find(key);
    if (found == call.arguments.end() || !found->is_string()) {
        return std::unexpected("Command " + call.command + " needs a text argument " + std::string(key));
    }
    return found->get<std::string>();
}

std::string unknown_command_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace tavik::shell
