// The process's one web context: profile, asset scheme and sandbox.
#include "shell/web/web_context.h"

#include <algorithm>
#include <string>

#include "shell/base/gobject_ptr.h"
#include "shell/engine/web_sandbox.h"
#include "shell/web/asset_scheme.h"

namespace tavik::shell {

namespace {

// Added where the user's languages include no English: what typed text is
// checked against where the locale names no language (the C locale) or none
// of its languages has a dictionary here.
constexpr std::string_view kFallbackLanguage = "en_US";

std::string user_dir(const char* base, std::string_view application_id) {
    GFreePtr<char> path(g_build_filename(base, std::string(application_id).c_str(), nullptr));
    return path.get();
}

// "de_DE.UTF-8@euro" -> "de_DE"; none for the C locale or what no dictionary
// could be named after.
std::string dictionary_tag(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return {};
    const bool plain =
        std::ranges::all_of(name, [](char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; });
    return plain ? std::string(name) : std::string();
}

void enable_spell_checking(WebKitWebContext* context) {
    std::vector<std::string> languages = spelling_languages(g_get_language_names());
    std::vector<const char*> tags;
    for (const std::string& language : languages)
        tags.push_back(language.c_str());
    tags.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, tags.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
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
    enable_spell_checking(context);
    return context;
}

}  // namespace

WebKitWebContext* web_context(std::string_view application_id) {
    // One profile per process, kept until the process ends.
    static WebKitWebContext* const context = create(application_id);
    return context;
}

std::vector<std::string> spelling_languages(const char* const* locale_names) {
    std::vector<std::string> languages;
    for (const char* const* name = locale_names; name != nullptr && *name != nullptr; ++name) {
        std::string tag = dictionary_tag(*name);
        if (!tag.empty() && std::ranges::find(languages, tag) == languages.end()) languages.push_back(tag);
    }
    const bool english = std::ranges::any_of(languages, [](const std::string& tag) {
        return tag == "en" || tag.starts_with("en_") || tag.starts_with("en-");
    });
    if (!english) languages.emplace_back(kFallbackLanguage);
    return languages;
}

}  // namespace tavik::shell
