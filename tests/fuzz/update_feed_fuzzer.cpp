// Whatever the feed host answers: no crash, no exception, and an offer only
// for a strictly newer version whose canonical text reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/update_feed.h"

using tavik::config::SemanticVersion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SemanticVersion running = *SemanticVersion::parse("0.1.2");
    static constexpr std::string_view keys[] = {"linux-x86_64-appimage", "linux-x86_64"};
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto result = tavik::updates::read_update_feed(200, body, running, keys);
    if (result && *result) {
        const auto& offer = **result;
        if (!(offer.version > running)) std::abort();
        auto again = SemanticVersion::parse(offer.version_text);
        if (!again || !(*again == offer.version) || again->to_string() != offer.version_text) std::abort();
        if (offer.pub_date && !tavik::updates::is_rfc3339_date_time(*offer.pub_date)) std::abort();
    }
    // Bare texts as a publication date must never be misread either.
    (void)tavik::updates::is_rfc3339_date_time(body);
    return 0;
}
