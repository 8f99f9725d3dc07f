// Opening URLs in the user's default browser.
#include "shell/desktop/opener.h"

#include <gio/gio.h>

#include <string>

namespace tavik::shell {

// text supplies the terminating NUL the C call needs. The error message is copied before
// g_clear_error frees it, and "no handler" covers a failure that set no error.
std::expected<void, std::string> Opener::open_url(std::string_view url) {
    GError* error = nullptr;
    std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "no handler";
        g_clear_error(&error);
        return std::unexpected(message);
    }
    return {};
}

}  // namespace tavik::shell
