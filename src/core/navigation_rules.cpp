/*
 * Decides which URLs the workspace window may load and sends new-window requests to the default
 * browser. The rule remembers the managed host last admitted by a handoff URL, and copies of the
 * rule share that memory.
 */
#include "core/navigation_rules.h"

#include "config/url_policy.h"
#include "launch/launch_page.h"

namespace tavik::core {

NavigationRule::NavigationRule(url::Url launch_url)
    : launch_url_(std::move(launch_url)),
      handoff_host_(std::make_shared<shell::PoisonMutex<std::optional<std::string>>>(std::nullopt)) {}

bool NavigationRule::allows(const url::Url& url) const {
    if (launch::is_launch_page(url, launch_url_)) return true;
    // Scheme, port and credentials are checked before any host rule, so these limits apply to the
    // production URL too.
    if (url.scheme() != "https" || url.port_number() || url.has_credentials()) return false;
    if (config::is_production_url(url)) return true;
    if (url.host_kind() == url::HostKind::none || !config::is_managed_workspace_host(url.hostname()))
        return false;

    auto handoff = handoff_host_->lock();
    if (!handoff) return false;  // a poisoned lock is not recovered: refuse
    auto& host = **handoff;
    // Once a host has been admitted, it is revisited without a token; a handoff to a different
    // managed host replaces the remembered one.
    if (host && *host == url.hostname()) return true;
    if (config::is_workspace_handoff(url)) {
        host = std::string(url.hostname());
        return true;
    }
    return false;
}

void handle_new_window(const url::Url& url, shell::Opener& opener) {
    if (url.scheme() == "https" && url.host_kind() != url::HostKind::none && !url.has_credentials()) {
        (void)opener.open_url(url.href());
    }
}

}  // namespace tavik::core
