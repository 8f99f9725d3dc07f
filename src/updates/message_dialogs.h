// The message-dialog service: GTK message dialogs, built and shown on the
// main thread, transient for the workspace window, not modal (the workspace
// stays usable while one is open).
#pragma once

#include <functional>
#include <string>

#include "shell/app/application.h"

namespace tavik::updates {

enum class MessageKind { info, warning, error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::info;
    // Both empty: the single default confirmation button.
    std::string accept_label;
    std::string decline_label;
    // A secondary text under the message; none when empty.
    std::string detail;
};

class MessageDialogs {
public:
    explicit MessageDialogs(shell::AppHandle app) : app_(std::move(app)) {}

    // Shows the dialog; `on_answer` runs once on the main thread with true
    // when the accept (or the single) button was chosen, false otherwise,
    // including when the dialog was closed or destroyed unanswered. Any thread.
    void show(MessageDialog dialog, std::function<void(bool)> on_answer) const;

    // Shows the dialog and waits for the answer. For blocking workers only:
    // on the main thread it would wait for itself, so there it answers false.
    bool show_and_wait(MessageDialog dialog) const;

private:
    shell::AppHandle app_;
};

}  // namespace tavik::updates
