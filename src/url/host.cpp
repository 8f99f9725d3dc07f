/*
 * Turns the host part of a URL into a Host that holds its kind and its canonical text. parse_host
 * sends bracketed input to the IPv6 parser and opaque hosts to a forbidden-byte check with
 * C0-control escaping. Any other input is percent-decoded and converted by domain_to_ascii; if the
 * result ends in a number, it is read as an IPv4 address. The IPv4 and IPv6 serializers produce
 * the text stored in the Host.
 */
#include "url/host.h"

#include <optional>
#include <vector>

#include "url/idna.h"
#include "url/percent_encoding.h"

namespace tavik::url {

namespace {

const char* const kInvalidIpv4 = "invalid URL: invalid IPv4 address";
const char* const kInvalidIpv6 = "invalid URL: invalid IPv6 address";

// The result always has at least one part: "" gives {""} and "a." gives {"a", ""}, so callers can
// use back() safely.
std::vector<std::string_view> split_on_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Numbers above 2^32 all fail later, so the value saturates to keep it exact enough.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// A "0x" or "0X" prefix selects hexadecimal, and any other leading '0' on two or more characters
// selects octal. So "0x" alone reads as 0, "010" reads as 8, and "08" fails because digit 8 is not
// below radix 8.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        value = value * radix + digit;
        if (value > kSaturated) value = kSaturated;
    }
    return value;
}

// One trailing empty label is ignored, so "1.2.3." tests "3" and returns true. "example.com" tests
// "com", which no radix accepts, so it returns false. Empty input gives the single part "", which
// returns false.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// An empty label, as in "1..2", fails in parse_ipv4_number. Every number except the last must fit
// one byte, and the last fills the remaining bytes. For "127.1", 127 is shifted into the top byte
// and 1 must be below 2^24, giving 127.0.0.1.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected(std::string(kInvalidIpv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIpv4));
    }
    // The limit is 2^(8*(5-count)): 2^32 for one number and 2^8 for four. Since 2^40 is above
    // every limit, a saturated value always fails here.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::unexpected(std::string(kInvalidIpv4));
    }
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// The host is not percent-decoded: escapes are kept as written, and only C0-control bytes are
// escaped.
std::expected<Host, std::string> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
            return std::unexpected(std::string("invalid URL: forbidden character in host"));
        }
    }
    return Host{HostKind::opaque, percent_encode(input, EncodeSet::c0_control)};
}

}  // namespace

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// `compress` records the piece index where "::" stood. Input "1::2" parses to pieces {1, 2} with
// compress 1, and the final loop moves the 2 to index 7, giving 1:0:0:0:0:0:0:2.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
    auto fail = [] { return std::unexpected(std::string(kInvalidIpv6)); };

    // A leading colon must be doubled: ":1::" fails here.
    if (at(p) == ':' && p < n) {
        if (at(p + 1) != ':' || p + 1 >= n) return fail();
        p += 2;
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return fail();
        if (input[p] == ':') {
            // A second "::" is rejected.
            if (compress) return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // At most four hex digits are read. A fifth digit is then neither '.' nor ':', so it
        // reaches the failure at the final else.
        while (length < 4 && p < n && is_ascii_hex_digit(input[p])) {
            char c = input[p];
            value =
                value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10);
            ++p;
            ++length;
        }
        if (p < n && input[p] == '.') {
            if (length == 0) return fail();
            // The hex digits just read are rescanned as the first decimal number, and the four
            // numbers must fit in the last two pieces.
            p -= length;
            if (piece > 6) return fail();
            int numbers_seen = 0;
            while (p < n) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (input[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail();
                    }
                }
                if (p >= n || !is_ascii_digit(input[p])) return fail();
                while (p < n && is_ascii_digit(input[p])) {
                    unsigned number = static_cast<unsigned>(input[p] - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return fail();
                    ++p;
                }
                // Every two numbers fill one 16-bit piece: the first number goes in the high byte,
                // the second in the low byte.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        } else if (p < n && input[p] == ':') {
            ++p;
            // A single trailing colon, as in "1:", fails.
            if (p >= n) return fail();
        } else if (p < n) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // In mid-address only one ':' is added, because the previous piece already wrote its
            // own separator.
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (v >> shift) & 0xf;
            // Leading zeros are dropped, but the last nibble is always written, so a zero piece
            // prints as "0".
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0) out += '.';
    }
    return out;
}

std::expected<Host, std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // "[" alone fails on the back() test, because its back is '[' and not ']'.
        if (input.back() != ']' || input.size() < 2) {
            return std::unexpected(std::string(kInvalidIpv6));
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return Host{HostKind::ipv6, serialize_ipv6(*address)};
    }
    if (is_opaque) return parse_opaque_host(input);
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected(ascii.error());
    // The number test runs on the ASCII result, so the IPv4 text that is checked is the decoded
    // and converted one.
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::unexpected(ipv4.error());
        return Host{HostKind::ipv4, serialize_ipv4(*ipv4)};
    }
    return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace tavik::url
