/*
 * Refuses every window action: a caller failing the workspace check gets that check's error, any
 * other caller gets the own-window-controls message.
 */
#include "desktop_shell/window_action.h"

#include "desktop_shell/workspace.h"

namespace tavik::desktop_shell {

std::expected<bool, std::string> desktop_window_action(const shell::CommandWindow& window,
                                                       const std::string&) {
    if (auto caller = ensure_workspace(window); !caller) return std::unexpected(caller.error());
    return std::unexpected(std::string(kOwnWindowControls));
}

}  // namespace tavik::desktop_shell
