// The files of each drop, held for the page that got the drop until its
// script has read them: one URL per file on the client's own drop scheme,
// tavik-drop://<token>/<index>, where the token is 128 random bits in
// lowercase hex. A URL answers once, only to the web view and origin the drop
// was for, and only until the offer is withdrawn (the page script is done)
// or expires. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/drops/dropped_file.h"

namespace tavik::shell {

inline constexpr std::string_view kDropScheme = "tavik-drop";

struct DropAddress {
    std::string token;
    std::size_t index = 0;
};

// Exactly "tavik-drop://" + 32 lowercase hex digits + "/" + a decimal index
// without leading zeros; anything else is no address of ours.
std::optional<DropAddress> parse_drop_uri(std::string_view uri);

// "tavik-drop://<token>/": the page script appends each file's index.
std::string drop_base_uri(std::string_view token);

// Who may read an offer: a web view (compared by address only) and the
// origin its page had when the drop landed.
struct DropReader {
    const void* view = nullptr;
    std::string origin;
};

class DropOffers {
public:
    using Clock = std::chrono::steady_clock;

    // Holds `files` for `reader` until `expires`; returns the offer's token.
    std::string offer(DropReader reader, std::vector<DroppedFile> files, Clock::time_point expires);

    // The file a URL names, handed over once. The error is for the log.
    std::expected<DroppedFile, std::string> take(std::string_view uri, const DropReader& asking,
                                                 Clock::time_point now);

    // Closes what the page has not read. Unknown tokens are ignored.
    void withdraw(std::string_view token);

    // Offers still held (expired ones go at the next offer or take).
    std::size_t held() const { return offers_.size(); }

private:
    struct Offer {
        DropReader reader;
        std::vector<std::optional<DroppedFile>> files;
        Clock::time_point expires;
    };
    void drop_expired(Clock::time_point now);

    std::map<std::string, Offer, std::less<>> offers_;
};

}  // namespace tavik::shell
