/*
 * Provides the launch page URL and its #retry form, each parsed once into a function-local static,
 * and a text test that accepts either.
 */
#include "launch/launch_page.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/configuration.h"

namespace tavik::launch {

namespace {

// On a parse failure it prints to stderr and aborts, so callers never see an error value.
url::Url parse_fixed(const std::string& text) {
    auto url = url::Url::parse(text);
    if (!url) {
        std::fprintf(stderr, "fixed Tavik launch URL\n");
        std::abort();
    }
    return *url;
}

std::string launch_text() {
    return std::string(config::embedded_asset_scheme) + "://localhost/launch.html";
}

}  // namespace

const url::Url& page_url() {
    // Parsed on the first call only; later calls return the same object.
    static const url::Url url = parse_fixed(launch_text());
    return url;
}

const url::Url& retry_url() {
    static const url::Url url = parse_fixed(launch_text() + "#retry");
    return url;
}

bool is_launch_page(const url::Url& url, const url::Url& launch_url) {
    std::string_view href = url.href();
    std::string_view launch = launch_url.href();
    // The 6 is the length of "#retry". The href must be the launch text followed by exactly that
    // fragment; any other suffix fails.
    return href == launch ||
           (href.size() == launch.size() + 6 && href.starts_with(launch) && href.ends_with("#retry"));
}

}  // namespace tavik::launch
