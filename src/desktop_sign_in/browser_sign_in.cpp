/*
 * Clears whichever sign-in state is pending; when locking fails nothing changes.
 */
#include "desktop_sign_in/browser_sign_in.h"

namespace tavik::desktop_sign_in {

void cancel_sign_in(BrowserSignIn& pending) {
    if (auto slot = pending.pending_state.lock()) (*slot)->reset();
}

}  // namespace tavik::desktop_sign_in
