// The URL record the parser builds and the serializer reads. Internal to the
// URL library: everything else sees the immutable `Url`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.h"

namespace tavik::url {

struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    bool has_opaque_path = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const { return is_special_scheme(scheme); }
};

std::expected<UrlRecord, std::string> parse_record(std::string_view input, const UrlRecord* base);

struct UrlData {
    UrlRecord record;
    std::string href;
    std::string port_text;
    // Offsets into href.
    std::size_t username_begin = 0, username_end = 0;
    std::size_t password_begin = 0, password_end = 0;
    std::size_t host_begin = 0, host_end = 0;  // hostname only
    std::size_t pathname_begin = 0, pathname_end = 0;
    std::size_t search_begin = 0, search_end = 0;  // includes '?'
    std::size_t hash_begin = 0;                    // includes '#', to the end
};

}  // namespace tavik::url
