// The once-per-start update check of installations that can replace
// themselves: check the signed feed, ask, download, verify, install, restart.
#pragma once

#include <string>
#include <string_view>

#include "shell/app/application.h"
#include "shell/app/running_appimage.h"
#include "updates/message_dialogs.h"

namespace tavik::updates {

// The dialog texts: the offer with its version, and a failed installation.
inline constexpr std::string_view update_dialog_title = "Tavik update";
std::string update_prompt_message(std::string_view version);
inline constexpr std::string_view install_failure_message =
    "Couldn\u2019t install the Tavik update. Restart Tavik to try again.";
// Under the failure when the AppImage's path no longer held the running file.
inline constexpr std::string_view appimage_moved_detail =
    "Tavik\u2019s AppImage was moved or replaced since Tavik started. The file now in its place was left as "
    "it "
    "is.";

// The failure dialog; `moved` adds the secondary text above.
MessageDialog install_failure_dialog(bool moved);

// Called once by setup right after the window is first shown; returns at
// once. Without a release target for this package kind nothing happens.
void start(shell::AppHandle app);

// The update task for the AppImage found at start. Every wait (network, the
// user's answer, the disk) happens on a blocking worker; the task goes on as a
// new async task when it ends.
void check_and_prompt(shell::AppHandle app, shell::RunningAppImage appimage, std::string target_word,
                      std::string artifact_kind);

}  // namespace tavik::updates
