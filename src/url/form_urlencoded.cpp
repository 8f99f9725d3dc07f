/*
 * Parses and serializes form-encoded name/value lists. Parsing splits the input on '&', drops
 * empty sequences, splits each sequence at its first '=', and decodes both halves with
 * decode_component. Serializing percent-encodes every name and value with the form set and joins
 * them as name=value pairs separated by '&'.
 */
#include "url/form_urlencoded.h"

#include "url/percent_encoding.h"

namespace tavik::url {

namespace {

// The pluses are turned into spaces before percent-decoding, so an escaped "%2B" still comes out
// as a literal '+' and not as a space.
std::string decode_component(std::string_view bytes) {
    std::string plus_as_space(bytes);
    for (char& c : plus_as_space) {
        if (c == '+') c = ' ';
    }
    return sanitize_utf8(percent_decode(plus_as_space));
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
    FormPairs pairs;
    while (!input.empty()) {
        std::size_t amp = input.find('&');
        std::string_view sequence = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        // Sequences left by "a&&b", or by a leading or trailing '&', add no pair.
        if (sequence.empty()) continue;
        std::size_t eq = sequence.find('=');
        std::string_view name = sequence.substr(0, eq);
        // A sequence without '=' gives an empty value, so "flag" becomes ("flag", ""); only the
        // first '=' splits, so "a=b=c" becomes ("a", "b=c").
        std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
        pairs.emplace_back(decode_component(name), decode_component(value));
    }
    return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        percent_encode_append(out, name, EncodeSet::form_urlencoded, true);
        out += '=';
        percent_encode_append(out, value, EncodeSet::form_urlencoded, true);
    }
    return out;
}

}  // namespace tavik::url
