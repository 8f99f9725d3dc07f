// Which pages may call which native commands: the permission manifest, the
// capabilities that grant from it, and the grants resolved from both once,
// when the application context is built.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"
#include "url/url_pattern.h"

namespace tavik::config {

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

struct PermissionGroup {
    std::string identifier;
    std::vector<Permission> permissions;
    std::map<std::string, std::vector<std::string>> sets;
    std::optional<std::vector<std::string>> default_set;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;   // glob patterns of window labels
    std::vector<std::string> webviews;  // glob patterns of web-view labels
    bool local_pages;
    std::vector<std::string> remote_urls;  // URL pattern constructor strings
    std::vector<std::string> permissions;  // identifiers in the program's own group
};

// The program's own group is the whole manifest: the shell offers pages no
// facility of its own to call.
std::vector<PermissionGroup> permission_manifest();
std::vector<Capability> capabilities();

struct Grant {
    std::optional<url::UrlPattern> remote;  // none: a grant for local pages
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

struct CommandCaller {
    std::string_view window_label;
    std::string_view webview_label;
    const url::Url* page = nullptr;  // the page's URL at the moment of the call; none is refused
};

class CommandAccess {
public:
    // Fails only when a pattern does not compile or a capability names an
    // unknown permission: defects of the build.
    static std::expected<CommandAccess, std::string> resolve(const std::vector<PermissionGroup>& manifest,
                                                             const std::vector<Capability>& capabilities);

    // Empty on success; otherwise "Command <name> not allowed by ACL".
    std::expected<void, std::string> authorize(std::string_view command, const CommandCaller& caller) const;

    const std::map<std::string, std::vector<Grant>, std::less<>>& grants() const { return grants_; }
    const std::set<std::string, std::less<>>& denied() const { return denied_; }

private:
    std::map<std::string, std::vector<Grant>, std::less<>> grants_;
    std::set<std::string, std::less<>> denied_;
};

// The refusal every call gets that no grant admits: "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// Shell-style label globs: '*' is any run of characters, '?' any one character.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace tavik::config
