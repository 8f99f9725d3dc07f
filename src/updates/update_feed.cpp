// Reading the release feed into an offer for this client.
#include "updates/update_feed.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tavik::updates {

namespace {

using Json = nlohmann::json;

// Every failure of the feed's content carries the same "unreadable update feed: " prefix, whatever
// field broke.
std::unexpected<std::string> unreadable(std::string why) {
    return std::unexpected("unreadable update feed: " + std::move(why));
}

// Exactly `count` digits at `at`, as a number; -1 otherwise.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    // The bounds check comes first so a short text is never read past its end; "12" asked for four
    // digits gives -1.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        // At most four digits are ever asked for, so the value stays far inside int's range.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers check that month is 1..12 before calling, so the table index is valid; February gets
    // 29 in leap years.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// An optional text field: absent and null read as none, any other non-text fails.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    // Absent and null both give an empty optional, so a feed may write "notes": null.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return unreadable(std::string(key) + " is not a text");
    return it->get<std::string>();
}

struct Download {
    std::string url;
    std::string signature;
};

// The platform entry of the first key whose entry carries both texts.
std::optional<Download> platform_download(const Json& platforms, std::span<const std::string_view> keys) {
    // Keys are tried in the caller's order; a key whose entry is not an object or lacks either
    // text is passed over silently rather than failing the feed.
    for (std::string_view key : keys) {
        auto entry = platforms.find(key);
        if (entry == platforms.end() || !entry->is_object()) continue;
        auto url = entry->find("url");
        auto signature = entry->find("signature");
        if (url == entry->end() || signature == entry->end() || !url->is_string() || !signature->is_string())
            continue;
        return Download{url->get<std::string>(), signature->get<std::string>()};
    }
    return std::nullopt;
}

// A JSON number token exactly: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t at = 0;
    const auto digits_from = [&](std::size_t from) {
        while (at < token.size() && token[at] >= '0' && token[at] <= '9')
            ++at;
        return at > from;
    };
    if (at < token.size() && token[at] == '-') ++at;
    // A lone 0 is consumed whole, so "01" stops after the 0 and then fails the final end check.
    if (at < token.size() && token[at] == '0') {
        ++at;
    } else if (!digits_from(at)) {
        return false;
    }
    // The pre-increment skips the dot before digits_from records its start, so "1." fails while
    // "1.5" passes.
    if (at < token.size() && token[at] == '.' && !digits_from(++at)) return false;
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
        if (!digits_from(at)) return false;
    }
    // Any leftover character, such as the second sign in "1-2", makes the token no number, and it
    // is then copied unchanged for the parser to judge.
    return at == token.size();
}

// The JSON parser refuses a number beyond the range of a double (1e999) and
// with it the whole document, although the feed reads no number at all: a
// number only ever sits in a field the reader ignores or makes a field the
// wrong kind. So each such number becomes 0 first; the document is otherwise
// the same, strings untouched.
std::string with_huge_numbers_as_zero(std::string_view body) {
    // A C locale is made once so strtod_l reads "." as the decimal point whatever the process
    // locale; if it cannot be made, no number is replaced.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string out;
    out.reserve(body.size());
    std::size_t at = 0;
    while (at < body.size()) {
        const char c = body[at];
        if (c == '"') {
            std::size_t end = at + 1;
            // Strings are copied verbatim, escapes skipped two characters at a time so an escaped
            // quote does not end them; digits inside a string are never touched, and an
            // unterminated string is copied to the end.
            while (end < body.size() && body[end] != '"')
                end += body[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, body.size());
            out.append(body.substr(at, end - at));
            at = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // The token runs greedily over number characters, so "1e999," yields "1e999", which
            // strtod_l reads as infinity and which becomes "0".
            std::size_t end = body.find_first_not_of("0123456789+-.eE", at);
            if (end == std::string_view::npos) end = body.size();
            const std::string token(body.substr(at, end - at));
            const bool huge = c_locale != locale_t{} && is_json_number(token) &&
                              std::isinf(strtod_l(token.c_str(), nullptr, c_locale));
            out.append(huge ? std::string_view("0") : std::string_view(token));
            at = end;
        } else {
            // Everything else, including the letters of true, false and null, passes through one
            // character at a time.
            out.push_back(c);
            ++at;
        }
    }
    return out;
}

}  // namespace

std::string_view drop_leading_v(std::string_view text) {
    // Every leading v goes, not just the first.
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

bool is_rfc3339_date_time(std::string_view text) {
    // full-date "T" partial-time time-offset: 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
    if (text.size() < 20) return false;
    // Fields are read at fixed positions; the length floor of 20 makes indices 0..19 readable, and
    // a non-digit in any field shows up as -1.
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // Both "T" and lowercase "t" are accepted as the separator.
    if (year < 0 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return false;
    // The month range is tested before days_in_month runs, so its table never sees 0 or 13;
    // February 29 passes only in a leap year.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    // 60 is a leap second.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
    std::size_t at = 19;
    if (text[at] == '.') {
        // A fraction needs at least one digit; any number of digits is then accepted.
        std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == first) return false;
    }
    std::string_view offset = text.substr(at);
    if (offset == "Z" || offset == "z") return true;
    // Besides Z or z, only a six-character numeric offset such as "+05:30" is allowed, with hours
    // 0..23 and minutes 0..59.
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return false;
    const int offset_hour = digits(offset, 1, 2), offset_minute = digits(offset, 4, 2);
    return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59;
}

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(
    unsigned status, std::string_view body, const config::SemanticVersion& running,
    std::span<const std::string_view> platform_keys) {
    // 204 means the server has nothing to offer, which is not a failure.
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299)
        return std::unexpected("update feed answered " + std::to_string(status));
    // The size cap is checked before any parsing, so an oversized body costs no JSON work.
    if (body.size() > max_feed_size) return unreadable("too large");

    // Parsing without exceptions turns malformed JSON into a discarded value, checked next.
    const Json document = Json::parse(with_huge_numbers_as_zero(body), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return unreadable("not JSON");
    if (!document.is_object()) return unreadable("not an object");

    auto version_field = document.find("version");
    // "name" is consulted only when "version" is absent; a present but non-text "version" fails
    // rather than falling back.
    if (version_field == document.end()) version_field = document.find("name");
    if (version_field == document.end() || !version_field->is_string()) return unreadable("no version");
    // The prompt shows it whole; a release version is a short text.
    if (version_field->get_ref<const std::string&>().size() > max_version_length)
        return unreadable("version too long");
    auto version =
        config::SemanticVersion::parse(drop_leading_v(version_field->get_ref<const std::string&>()));
    if (!version) return unreadable(version.error());

    auto notes = optional_text(document, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto pub_date = optional_text(document, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // A missing pub_date is fine, but one that is present must be a valid RFC 3339 date-time.
    if (*pub_date && !is_rfc3339_date_time(**pub_date)) return unreadable("pub_date is not RFC 3339");

    std::optional<Download> download;
    auto platforms = document.find("platforms");
    // A "platforms" object takes precedence; only when it is absent or null are the top-level
    // "url" and "signature" used, and then both must be present.
    if (platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return unreadable("platforms is not an object");
        download = platform_download(*platforms, platform_keys);
        if (!download) return unreadable("no download for this platform");
    } else {
        auto url = optional_text(document, "url");
        if (!url) return std::unexpected(url.error());
        auto signature = optional_text(document, "signature");
        if (!signature) return std::unexpected(signature.error());
        if (!*url || !*signature) return unreadable("no download");
        download = Download{std::move(**url), std::move(**signature)};
    }

    // The URL is parsed before versions are compared, so a broken feed fails the check even when
    // it offers nothing newer.
    auto url = url::Url::parse(download->url);
    if (!url) return unreadable(url.error());

    // An equal or older version yields no offer: running 1.2.3 with a feed of "v1.2.3" gives none.
    if (!(*version > running)) return std::nullopt;
    // The text is taken before `version` is moved into the offer; it is what to_string gives, not
    // the feed's raw text, so leading v's from the feed are gone.
    std::string canonical = version->to_string();
    return UpdateOffer{
        .version = std::move(*version),
        .version_text = std::move(canonical),
        .download_url = std::move(*url),
        .signature = std::move(download->signature),
        .notes = std::move(*notes),
        .pub_date = std::move(*pub_date),
    };
}

}  // namespace tavik::updates
