// Percent-encoding and -decoding with the WHATWG URL Standard's encode sets,
// and the UTF-8 clean-up that the parser applies to its input.
#pragma once

#include <string>
#include <string_view>

namespace tavik::url {

enum class EncodeSet : unsigned char {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form_urlencoded,
};

// True when the byte must be percent-encoded in `set`. Bytes of 0x80 and
// above are always encoded, so UTF-8 input is encoded code point by code point.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `input` to `out`, percent-encoding every byte in `set`.
// With `space_as_plus`, a space becomes '+' (application/x-www-form-urlencoded).
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set,
                           bool space_as_plus = false);
std::string percent_encode(std::string_view input, EncodeSet set);

// Bytes: "%XX" with two hex digits becomes that byte, everything else is kept.
std::string percent_decode(std::string_view input);

// Valid UTF-8 stays as it is; every maximal invalid subpart becomes U+FFFD,
// as the Encoding Standard's UTF-8 decoder does.
std::string sanitize_utf8(std::string_view input);
bool is_valid_utf8(std::string_view input);

inline bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace tavik::url
