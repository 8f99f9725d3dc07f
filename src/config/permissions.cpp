/*
 * Defines the program's own permission group, the capabilities that grant its commands to pages,
 * and the access table that checks each command call. CommandAccess::resolve joins the manifest
 * and the capabilities into per-command grants and a deny set. authorize checks each call against
 * that result, using label_matches for glob window labels.
 */
#include "config/permissions.h"

#include "config/build_values.h"
#include "config/configuration.h"

namespace tavik::config {

namespace {

constexpr std::string_view kOwnGroup = "tavik";

const char* const kCommands[] = {"desktop_cancel_sign_in", "desktop_notification", "desktop_sign_in",
                                 "desktop_window_action"};

// Turns a command name into its permission form: "desktop_sign_in" becomes "desktop-sign-in".
std::string permission_suffix(std::string_view command) {
    std::string suffix(command);
    for (char& c : suffix) {
        if (c == '_') c = '-';
    }
    return suffix;
}

std::string workspace_origin_pattern() {
    return "https://" + std::string(build::workspace_host);
}
std::string product_subdomain_pattern() {
    return "https://*." + std::string(build::product_domain);
}

const Permission* find_permission(const PermissionGroup& group, std::string_view identifier) {
    for (const auto& p : group.permissions) {
        if (p.identifier == identifier) return &p;
    }
    return nullptr;
}

}  // namespace

// All allow permissions come before all deny permissions. For example, "desktop_notification"
// yields "allow-desktop-notification", which allows that command, and "deny-desktop-notification",
// which denies it.
std::vector<PermissionGroup> permission_manifest() {
    PermissionGroup own{
        .identifier = std::string(kOwnGroup), .permissions = {}, .sets = {}, .default_set = {}};
    for (const char* command : kCommands) {
        own.permissions.push_back({"allow-" + permission_suffix(command), {command}, {}});
    }
    for (const char* command : kCommands) {
        own.permissions.push_back({"deny-" + permission_suffix(command), {}, {command}});
    }
    return {own};
}

// Both capabilities apply only to the main window and to remote pages. Neither sets local_pages,
// so they grant nothing to pages served from the embedded scheme.
std::vector<Capability> capabilities() {
    const std::string main(main_window_label);
    return {
        Capability{
            .identifier = "hosted-desktop",
            .windows = {main},
            .webviews = {},
            .local_pages = false,
            .remote_urls = {workspace_origin_pattern(), product_subdomain_pattern()},
            .permissions = {"allow-desktop-notification", "allow-desktop-window-action"},
        },
        Capability{
            .identifier = "desktop-sign-in",
            .windows = {main},
            .webviews = {},
            .local_pages = false,
            .remote_urls = {workspace_origin_pattern()},
            .permissions = {"allow-desktop-sign-in", "allow-desktop-cancel-sign-in"},
        },
    };
}

std::expected<CommandAccess, std::string> CommandAccess::resolve(
    const std::vector<PermissionGroup>& manifest, const std::vector<Capability>& capabilities) {
    const PermissionGroup* own = nullptr;
    for (const auto& group : manifest) {
        // The loop does not break, so if several groups share the name the last one is used.
        if (group.identifier == kOwnGroup) own = &group;
    }
    if (own == nullptr)
        return std::unexpected(std::string("permission manifest lacks the program's own group"));

    CommandAccess access;
    for (const auto& capability : capabilities) {
        std::vector<std::optional<url::UrlPattern>> page_kinds;
        for (const auto& text : capability.remote_urls) {
            auto pattern = url::UrlPattern::compile(text);
            if (!pattern)
                return std::unexpected("capability " + capability.identifier + ": " + pattern.error());
            page_kinds.emplace_back(std::move(*pattern));
        }
        // A local-pages capability adds a grant with no pattern, which authorize matches only for
        // embedded-scheme pages.
        if (capability.local_pages) page_kinds.emplace_back(std::nullopt);

        for (const auto& identifier : capability.permissions) {
            const Permission* permission = find_permission(*own, identifier);
            if (permission == nullptr) {
                return std::unexpected("capability " + capability.identifier + ": unknown permission " +
                                       identifier);
            }
            for (const auto& command : permission->commands_allowed) {
                // One grant per page kind: a capability with two URL patterns gives each allowed
                // command two grants, each carrying the capability's window and webview labels.
                auto& list = access.grants_[command];
                for (const auto& kind : page_kinds)
                    list.push_back({kind, capability.windows, capability.webviews});
            }
            // Denials are collected across all capabilities and, in authorize, override any grant
            // for the same command.
            for (const auto& command : permission->commands_denied)
                access.denied_.insert(command);
        }
    }
    return access;
}

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<void, std::string> CommandAccess::authorize(std::string_view command,
                                                          const CommandCaller& caller) const {
    auto refuse = [command] { return std::unexpected(not_allowed_text(command)); };
    if (caller.page == nullptr || denied_.contains(command)) return refuse();
    auto entry = grants_.find(command);
    if (entry == grants_.end()) return refuse();

    // A page counts as local only when its scheme is the embedded asset scheme. Every other page
    // is checked against the remote patterns.
    const bool local = caller.page->scheme() == embedded_asset_scheme;
    for (const auto& grant : entry->second) {
        // Skips grants of the other kind: grants with a pattern serve remote pages, and grants
        // without one serve local pages.
        if (grant.remote.has_value() == local) continue;
        if (!local && !grant.remote->matches(*caller.page)) continue;
        for (const auto& w : grant.windows) {
            if (label_matches(w, caller.window_label)) return {};
        }
        for (const auto& w : grant.webviews) {
            if (label_matches(w, caller.webview_label)) return {};
        }
    }
    return refuse();
}

// Matches the glob against the whole label: '*' spans any run of characters and '?' matches one
// character. Tracing "ma*" on "main": 'm' and 'a' match, then '*' records a resume point. 'i' and
// 'n' each fail at the pattern's end and move resume forward, so the label is used up with p at
// the end, and it matches.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point, enough for '*' and '?'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    // Trailing stars may match nothing, so "main*" still matches "main".
    return p == pattern.size();
}

}  // namespace tavik::config
