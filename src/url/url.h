// A URL parsed by the WHATWG URL Standard's basic URL parser.
//
// Values are immutable and share their storage, so copies are cheap and
// reading one from several threads needs no lock. Every getter follows the
// Standard's URL API getter of the same name.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::url {

enum class HostKind : std::uint8_t { none, domain, ipv4, ipv6, opaque, empty };

struct UrlData;

class Url {
public:
    // Parses `input` (UTF-8; invalid sequences read as U+FFFD), optionally
    // against `base`. The error text reads "invalid URL: ...".
    static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
    // Parses `base` first; a base that fails makes the whole parse fail.
    static std::expected<Url, std::string> parse(std::string_view input, std::string_view base);

    std::string_view href() const;
    std::string_view protocol() const;  // scheme followed by ':'
    std::string_view scheme() const;
    std::string_view username() const;
    std::string_view password() const;
    std::string_view host() const;  // hostname, then ':' and port when there is one
    std::string_view hostname() const;
    std::string_view port() const;  // empty for no port (a default port is stored as none)
    std::string_view pathname() const;
    std::string_view search() const;  // empty, or '?' and a non-empty query
    std::string_view hash() const;    // empty, or '#' and a non-empty fragment
    std::string origin() const;       // ASCII serialization; "null" for an opaque origin

    HostKind host_kind() const;
    std::optional<std::uint16_t> port_number() const;
    bool is_special() const;
    bool has_credentials() const;
    bool has_opaque_path() const;
    // The query and fragment as stored, without their delimiter; nullopt when null.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    explicit Url(std::shared_ptr<const UrlData> data) : data_(std::move(data)) {}
    friend struct UrlBuilder;

    std::shared_ptr<const UrlData> data_;
};

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace tavik::url
