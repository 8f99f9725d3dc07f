// The files of each drop, held for the page that got it.
#include "shell/drops/drop_offers.h"

#include <algorithm>
#include <charconv>

#include "shell/base/random_hex.h"

namespace tavik::shell {

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenDigits = 2 * kTokenBytes;

bool is_token(std::string_view text) {
    return text.size() == kTokenDigits &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string prefix() {
    return std::string(kDropScheme) + "://";
}

}  // namespace

std::optional<DropAddress> parse_drop_uri(std::string_view uri) {
    const std::string start = prefix();
    if (!uri.starts_with(start)) return std::nullopt;
    uri.remove_prefix(start.size());
    if (uri.size() < kTokenDigits + 2 || uri[kTokenDigits] != '/') return std::nullopt;
    const std::string_view token = uri.substr(0, kTokenDigits);
    const std::string_view index = uri.substr(kTokenDigits + 1);
    if (!is_token(token) || (index.size() > 1 && index.front() == '0')) return std::nullopt;
    DropAddress address{std::string(token), 0};
    const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), address.index);
    if (error != std::errc() || end != index.data() + index.size()) return std::nullopt;
    return address;
}

std::string drop_base_uri(std::string_view token) {
    return prefix() + std::string(token) + "/";
}

std::string DropOffers::offer(DropReader reader, std::vector<DroppedFile> files, Clock::time_point expires) {
    drop_expired(Clock::now());
    std::string token = random_hex(kTokenBytes);
    Offer& held = offers_[token];
    held.reader = std::move(reader);
    held.expires = expires;
    for (auto& file : files)
        held.files.emplace_back(std::move(file));
    return token;
}

std::expected<DroppedFile, std::string> DropOffers::take(std::string_view uri, const DropReader& asking,
                                                         Clock::time_point now) {
    drop_expired(now);
    auto address = parse_drop_uri(uri);
    if (!address) return std::unexpected(std::string("not a drop address"));
    auto found = offers_.find(address->token);
    if (found == offers_.end()) return std::unexpected(std::string("no such drop, or it is over"));
    Offer& held = found->second;
    if (held.reader.view != asking.view || held.reader.origin != asking.origin)
        return std::unexpected(std::string("asked by another page"));
    if (address->index >= held.files.size() || !held.files[address->index])
        return std::unexpected(std::string("no such file, or it was read already"));
    DroppedFile file = std::move(*held.files[address->index]);
    held.files[address->index].reset();
    if (std::ranges::none_of(held.files, [](const auto& f) { return f.has_value(); })) offers_.erase(found);
    return file;
}

void DropOffers::withdraw(std::string_view token) {
    if (auto found = offers_.find(token); found != offers_.end()) offers_.erase(found);
}

void DropOffers::drop_expired(Clock::time_point now) {
    std::erase_if(offers_, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace tavik::shell
