// The URL Standard's host parser and host serializer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "url/url.h"

namespace tavik::url {

struct Host {
    HostKind kind = HostKind::empty;
    std::string serialized;  // IPv6 in brackets, compressed; IPv4 dotted; domains lower-case ASCII
};

// `input` is UTF-8 and may hold percent-escapes. `is_opaque` is set for the
// hosts of non-special URLs.
std::expected<Host, std::string> parse_host(std::string_view input, bool is_opaque);

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);
std::string serialize_ipv4(std::uint32_t address);

// The URL Standard's forbidden host code points (all ASCII).
bool is_forbidden_host_byte(unsigned char b);

}  // namespace tavik::url
