// The URL rules: production and managed workspace hosts, the hand-off and its token.
#include "config/url_policy.h"

#include <algorithm>
#include <array>

#include "config/build_values.h"
#include "url/form_urlencoded.h"

namespace tavik::config {

namespace {

// Labels that name the product's own services, never a managed workspace.
constexpr std::array<std::string_view, 56> kReservedLabels = {
    "www",      "api",      "app",      "sso",       "pop",       "ns1",       "ns2",        "ns3",
    "ns4",      "cdn",      "ftp",      "auth",      "mail",      "smtp",      "imap",       "edge",
    "docs",     "blog",     "help",     "admin",     "panel",     "oauth",     "login",      "files",
    "media",    "tavik",    "about",    "legal",     "terms",     "signup",    "static",     "assets",
    "public",   "helios",   "status",   "console",   "mta-sts",   "staging",   "preview",    "storage",
    "support",  "careers",  "pricing",  "contact",   "privacy",   "roadmap",   "partner",    "livekit",
    "register", "platform", "security", "dashboard", "changelog", "downloads", "autoconfig", "autodiscover",
};
// Compile-time check that every one of the 56 declared slots holds a label; an initializer shorter
// than the declared size would leave empty entries.
static_assert(std::ranges::none_of(kReservedLabels, &std::string_view::empty), "a reserved label is missing");

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_production_url(const url::Url& url) {
    // Every condition must hold, and the hostname is compared whole to the build's workspace host,
    // so a subdomain of that host does not pass.
    return url.scheme() == "https" && url.host_kind() != url::HostKind::none &&
           url.hostname() == config::build::workspace_host && !url.port_number().has_value();
}

bool is_managed_workspace_host(std::string_view host) {
    const std::string suffix = "." + std::string(config::build::product_domain);
    // The host must end with a dot followed by the product domain; whatever precedes that dot is
    // the candidate label.
    if (host.size() < suffix.size() || !host.ends_with(suffix)) return false;
    std::string_view label = host.substr(0, host.size() - suffix.size());
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Labels beginning with "xn--" are IDNA-encoded names and are refused outright.
    if (label.starts_with("xn--")) return false;
    // Dots are not among the allowed characters, so "a.b" followed by the suffix is refused and
    // only a single label directly under the domain passes.
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
        return false;
    // The reserved lookup is an exact, case-sensitive comparison.
    return std::find(kReservedLabels.begin(), kReservedLabels.end(), label) == kReservedLabels.end();
}

bool is_token(std::string_view text) {
    return text.size() == 43 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_workspace_handoff(const url::Url& url) {
    if (url.has_opaque_path() || url.pathname() != "/auth/land" || url.fragment().has_value()) return false;
    // A missing query parses as empty text and yields no pairs, so the check fails; a repeated t,
    // as in "t=a&t=b", gives two pairs and fails too.
    auto pairs = url::parse_form_urlencoded(url.query().value_or(""));
    return pairs.size() == 1 && pairs[0].first == "t" && is_token(pairs[0].second);
}

}  // namespace tavik::config
