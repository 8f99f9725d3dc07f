#include "shell/web_context.h"

#include <string>

#include "shell/asset_scheme.h"
#include "shell/gobject_ptr.h"
#include "shell/web_sandbox.h"

namespace tavik::shell {

namespace {

std::string user_dir(const char* base, std::string_view application_id) {
    GFreePtr<char> path(g_build_filename(base, std::string(application_id).c_str(), nullptr));
    return path.get();
}

WebKitWebContext* create(std::string_view application_id) {
    const std::string data = user_dir(g_get_user_data_dir(), application_id);
    const std::string cache = user_dir(g_get_user_cache_dir(), application_id);
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // Cookies live on disk so a signed-in user stays signed in across restarts.
    GFreePtr<char> cookies(g_build_filename(data.c_str(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.get(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
    // Web content runs in namespaces of its own wherever the machine allows
    // it; this must be decided before the first web process starts.
    if (use_web_sandbox()) webkit_web_context_set_sandbox_enabled(context, TRUE);
    register_asset_scheme(context);
    return context;
}

}  // namespace

WebKitWebContext* web_context(std::string_view application_id) {
    // One profile per process, kept until the process ends.
    static WebKitWebContext* const context = create(application_id);
    return context;
}

}  // namespace tavik::shell
