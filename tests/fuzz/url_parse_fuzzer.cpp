// Any input must parse or fail without a crash or sanitizer report, and a
// URL that parses must serialize to a string that parses back to itself.
// Input layout: the URL, then optionally '\n' and a base URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "url/form_urlencoded.h"
#include "url/url.h"

using tavik::url::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<Url> base;
    if (auto newline = text.find('\n'); newline != std::string_view::npos) {
        if (auto parsed = Url::parse(text.substr(newline + 1))) base = *parsed;
        text = text.substr(0, newline);
    }
    auto url = Url::parse(text, base ? &*base : nullptr);
    if (url) {
        auto again = Url::parse(url->href());
        if (!again || again->href() != url->href()) std::abort();
        // Every getter must stay inside the serialization.
        volatile std::size_t sink = url->protocol().size() + url->username().size() + url->password().size() +
                                    url->host().size() + url->hostname().size() + url->port().size() +
                                    url->pathname().size() + url->search().size() + url->hash().size() +
                                    url->origin().size();
        (void)sink;
    }
    auto pairs = tavik::url::parse_form_urlencoded(text);
    if (tavik::url::parse_form_urlencoded(tavik::url::serialize_form_urlencoded(pairs)) != pairs) std::abort();
    return 0;
}
