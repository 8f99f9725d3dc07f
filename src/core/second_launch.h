// What the running client does when it is started again: it brings its
// workspace window to the front.
#pragma once

#include <string>
#include <vector>

#include "shell/app/application.h"

namespace tavik::core {

// The second-launch callback of the single-instance guard. The arguments and
// the working directory of the second start are ignored; the window work runs
// in a detached task on the async runtime, so this returns at once.
void on_second_launch(const shell::AppHandle& app, std::vector<std::string> arguments,
                      std::string working_directory);

}  // namespace tavik::core
