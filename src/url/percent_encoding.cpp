/*
 * Percent-encodes bytes by one of eight encode sets, decodes "%XX" triples, and checks or repairs
 * UTF-8. The sets are built at compile time into 256 flags per set. Every byte below 0x20 or above
 * 0x7E is flagged in all of them, and each set then adds the printable characters listed for it.
 * Both whole-string and per-byte encoding consult that table through in_encode_set. sanitize_utf8
 * and is_valid_utf8 share one scanner, utf8_sequence, which measures either a valid sequence or
 * the invalid stretch to replace.
 */
#include "url/percent_encoding.h"

#include <array>
#include <cstdint>

namespace tavik::url {

namespace {

// Each set lists the printable ASCII it adds; C0 controls, DEL and every
// non-ASCII byte are in every set.
constexpr std::string_view set_members(EncodeSet set) {
    // path extends query with "?^`{}", userinfo extends path, component extends userinfo, and
    // form_urlencoded extends component; c0_control adds nothing to the base bytes.
    switch (set) {
        case EncodeSet::c0_control:
            return "";
        case EncodeSet::fragment:
            return " \"<>`";
        case EncodeSet::query:
            return " \"#<>";
        case EncodeSet::special_query:
            return " \"#<>'";
        case EncodeSet::path:
            return " \"#<>?^`{}";
        case EncodeSet::userinfo:
            return " \"#<>?^`{}/:;=@[\\]|";
        case EncodeSet::component:
            return " \"#<>?^`{}/:;=@[\\]|$%&+,";
        case EncodeSet::form_urlencoded:
            return " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~";
    }
    return "";
}

// Relies on form_urlencoded being the last enumerator and the values counting up from zero; the
// table has exactly that many rows.
constexpr int set_count = static_cast<int>(EncodeSet::form_urlencoded) + 1;

constexpr std::array<std::array<bool, 256>, set_count> build_tables() {
    std::array<std::array<bool, 256>, set_count> tables{};
    for (int s = 0; s < set_count; ++s) {
        for (int b = 0; b < 256; ++b)
            tables[s][b] = b < 0x20 || b > 0x7e;
        for (char c : set_members(static_cast<EncodeSet>(s)))
            tables[s][static_cast<unsigned char>(c)] = true;
    }
    return tables;
}

// Computed at compile time, so lookups need no run-time initialisation.
constexpr auto encode_tables = build_tables();

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
    return encode_tables[static_cast<int>(set)][byte];
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set, bool space_as_plus) {
    // Upper-case hex digits: byte 0xC3 is written "%C3".
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : input) {
        auto b = static_cast<unsigned char>(ch);
        // Tested before the set, so with space_as_plus a space becomes '+' even in sets that would
        // encode it as "%20".
        if (space_as_plus && b == ' ') {
            out += '+';
        } else if (in_encode_set(b, set)) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xf];
        } else {
            out += ch;
        }
    }
}

std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    percent_encode_append(out, input, set);
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Reached only for 'A' to 'F', because percent_decode checks is_ascii_hex_digit first.
    return c - 'A' + 10;
}
}  // namespace

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A '%' without two hex digits after it is copied as is, so "%4" at the end or "%zz" stays
        // literal, while "%41" becomes 'A'.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `skip` set to the
// length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    skip = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lower = 0x80, upper = 0xbf;
    // 0xC0 and 0xC1 would only start overlong forms, so two-byte leads start at 0xC2. Stray
    // continuation bytes and leads from 0xF5 up fall to the final else, with skip 1.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        // Only the second byte gets a narrowed range: after 0xE0 it must be at least 0xA0 (no
        // overlongs), after 0xED at most 0x9F (no surrogates), after 0xF0 at least 0x90, and after
        // 0xF4 at most 0x8F (nothing past U+10FFFF).
        if (b0 == 0xe0) lower = 0xa0;
        if (b0 == 0xed) upper = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        if (b0 == 0xf0) lower = 0x90;
        if (b0 == 0xf4) upper = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input makes the k bytes read so far one invalid
        // subpart.
        if (i + k >= s.size()) {
            skip = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        if (b < lower || b > upper) {
            // skip is k, not k+1: the offending byte is not consumed and starts the next scan. For
            // example, E2 82 41 gives skip 2, one U+FFFD, then 'A'.
            skip = k;
            return 0;
        }
        // From the third byte on, every continuation byte takes the full 0x80 to 0xBF range.
        lower = 0x80;
        upper = 0xbf;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view input) {
    std::size_t skip;
    for (std::size_t i = 0; i < input.size();) {
        std::size_t n = utf8_sequence(input, i, skip);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view input) {
    // Valid input, the common case, is returned as an unchanged copy.
    if (is_valid_utf8(input)) return std::string(input);
    std::string out;
    out.reserve(input.size() + 8);
    std::size_t skip;
    for (std::size_t i = 0; i < input.size();) {
        std::size_t n = utf8_sequence(input, i, skip);
        if (n == 0) {
            // U+FFFD encoded as UTF-8.
            out += "\xEF\xBF\xBD";
            i += skip;
        } else {
            out.append(input.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace tavik::url
