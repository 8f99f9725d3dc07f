// The client without its tray, for pricing the tray: this definition of
// keep_in_background, linked ahead of the application's libraries, is the one
// the setup step calls, so no tray icon, menu or bus objects are made and a
// close ends the client. Everything else is the shipped client.
#include "desktop_shell/background.h"

namespace tavik::desktop_shell {

std::expected<void, std::string> keep_in_background(const shell::AppHandle&, shell::Window&) {
    return {};
}

}  // namespace tavik::desktop_shell
