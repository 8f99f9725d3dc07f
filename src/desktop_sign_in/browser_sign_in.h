// The one sign-in request that may keep waiting for its browser callback.
#pragma once

#include <optional>
#include <string>

#include "shell/base/poison_mutex.h"

namespace tavik::desktop_sign_in {

struct BrowserSignIn {
    shell::PoisonMutex<std::optional<std::string>> pending_state;
};

// Ends whichever request is waiting. A poisoned lock is left as it is.
void cancel_sign_in(BrowserSignIn& pending);

}  // namespace tavik::desktop_sign_in
