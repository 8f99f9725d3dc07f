#include "core/second_launch.h"

#include <algorithm>

#include "desktop_shell/workspace.h"
#include "shell/base/task_runtime.h"

namespace tavik::core {

void on_second_launch(const shell::AppHandle& app, [[maybe_unused]] std::vector<std::string> arguments,
                      [[maybe_unused]] std::string working_directory) {
#ifdef TAVIK_TEST_RESTART_TRIGGER
    // Only in the end-to-end tests' restart build: a second start with this
    // argument restarts the running client.
    if (std::ranges::find(arguments, std::string("--test-restart")) != arguments.end()) {
        app.restart();
        return;
    }
#endif
    // Nothing of the second start is read: the arguments and the working
    // directory are dropped with this call.
    // Not awaited, not cancelled: spawning detaches the task.
    app.runtime().spawn([app] { desktop_shell::show_workspace(app); });
}

}  // namespace tavik::core
